// The build-time values that launcher_core expects from the packer, for the
// generated-input tests: the default path spec, and product and version
// texts that the path-spec tests know. Nothing here walks a payload.
#include "build_config/build_config.h"
#include "payload/format.h"

#include "generated_cases.h"

const wchar_t *build_target_spec(void)
{
    return DEFAULT_TARGET_SPEC_WIDE;
}

const wchar_t *build_product_name(void)
{
    return STUB_PRODUCT_NAME;
}

const wchar_t *build_version_text(void)
{
    return DEFAULT_VERSION_TEXT_WIDE;
}
