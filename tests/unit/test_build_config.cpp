// Build-time values of the unit-test program, in place of the ones the packer
// assembles for an application: the standard target spec, and the product
// and version texts that the path-spec keys PRODUCT and VERSION yield. The
// tests hand the payload reader and walk their blocks themselves.
#include "build_config/build_config.h"
#include "payload/format.h"

extern "C" {
const wchar_t build_target_spec[] = DEFAULT_TARGET_SPEC_WIDE;
const wchar_t build_product_name[] = L"Unit Test Product";
const wchar_t build_version_text[] = DEFAULT_VERSION_TEXT_WIDE;
}
