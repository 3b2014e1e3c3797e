// Build-time values of the unit-test program, in place of the ones the packer
// writes into an application's launcher: the standard target spec, and the
// product and version texts that the path-spec keys PRODUCT and VERSION
// yield. The tests hand the payload reader and walk their blocks themselves.
#include "build_config/build_config.h"
#include "payload/format.h"

const wchar_t *build_target_spec(void)
{
    return DEFAULT_TARGET_SPEC_WIDE;
}

const wchar_t *build_product_name(void)
{
    return L"Unit Test Product";
}

const wchar_t *build_version_text(void)
{
    return DEFAULT_VERSION_TEXT_WIDE;
}
