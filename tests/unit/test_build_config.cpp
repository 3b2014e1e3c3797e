// Build-time values of the Windows-side test programs (unit, runs, stress and
// generated cases), in place of the ones the packer writes into an
// application's launcher: the standard target spec and version text, and the
// product text that the path-spec key PRODUCT yields, which a program may
// name itself with TEST_PRODUCT_NAME, and the cache's spec and entry
// digests, which a test sets. The tests hand the payload reader and walk
// their blocks themselves.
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

// The cache's values, which a test of the cached folder sets to its own.
const wchar_t *test_cache_spec = DEFAULT_CACHE_SPEC_WIDE;
const unsigned char *test_entry_digests;
uint32_t test_entry_digests_bytes;

const wchar_t *build_cache_spec(void)
{
    return test_cache_spec;
}

const unsigned char *build_entry_digests(uint32_t *bytes)
{
    *bytes = test_entry_digests_bytes;
    return test_entry_digests;
}

// No descriptor: the tests hand the reader their blocks themselves.
void build_index_checksum(unsigned char checksum[32])
{
    for (int i = 0; i < 32; i++)
        checksum[i] = 0;
}
