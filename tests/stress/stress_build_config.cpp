// Build-time values of the stress-test program, in place of the ones the
// packer writes into an application's launcher: the standard target spec,
// and the product and version texts. The "extract" role builds its own
// payload.
#include "build_config/build_config.h"
#include "payload/format.h"

const wchar_t *build_target_spec(void)
{
    return DEFAULT_TARGET_SPEC_WIDE;
}

const wchar_t *build_product_name(void)
{
    return L"Stress Test Product";
}

const wchar_t *build_version_text(void)
{
    return DEFAULT_VERSION_TEXT_WIDE;
}
