// The build-time values that launcher_core expects from the packer, for the
// generated-input tests: no payload, the default path spec, and product and
// version texts that the path-spec tests know.
#include "build_config/build_config.h"

#include "generated_cases.h"

extern "C" {
const unsigned char payload_block[16] = {0};
const uint64_t payload_block_size = 0;
const wchar_t build_target_spec[] = DEFAULT_TARGET_SPEC;
const wchar_t build_product_name[] = STUB_PRODUCT_NAME;
const wchar_t build_version_text[] = DEFAULT_VERSION_TEXT;
}
