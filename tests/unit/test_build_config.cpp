// Build-time values of the Windows-side test programs (unit, runs, stress and
// generated cases), in place of the ones the packer writes into an
// application's launcher: the standard target spec and version text, and the
// product text that the path-spec key PRODUCT yields, which a program may
// name itself with TEST_PRODUCT_NAME. The tests hand the payload reader and
// walk their blocks themselves.
#include "build_config/build_config.h"
#include "payload/entry_digests.h"
#include "payload/format.h"

#ifndef TEST_PRODUCT_NAME
#define TEST_PRODUCT_NAME L"Unit Test Product"
#endif

const wchar_t *build_target_spec(void)
{
    return DEFAULT_TARGET_SPEC_WIDE;
}

const wchar_t *build_product_name(void)
{
    return TEST_PRODUCT_NAME;
}

const wchar_t *build_version_text(void)
{
    return DEFAULT_VERSION_TEXT_WIDE;
}

uint32_t build_options(void)
{
    return 0;
}

const wchar_t *build_cache_spec(void)
{
    return DEFAULT_CACHE_SPEC_WIDE;
}

const unsigned char *build_entry_digests(uint32_t *bytes)
{
    *bytes = 0;
    return NULL;
}
