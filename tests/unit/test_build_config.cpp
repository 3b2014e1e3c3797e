// Build-time values of the unit-test program, in place of the ones the packer
// assembles for an application: an empty payload block (no index, no stream),
// the standard target spec, and the product and version texts that the
// path-spec keys PRODUCT and VERSION yield.
#include "build_config/build_config.h"

extern "C" {
const unsigned char payload_block[16] = {0};
const uint64_t payload_block_size = sizeof payload_block;
const wchar_t build_target_spec[] = DEFAULT_TARGET_SPEC;
const wchar_t build_product_name[] = L"Unit Test Product";
const wchar_t build_version_text[] = DEFAULT_VERSION_TEXT;
}
