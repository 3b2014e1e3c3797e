// Build-time values of the stress-test program, in place of the ones the
// packer assembles for an application: the standard target spec, and the
// product and version texts. The "extract" role builds its own payload.
#include "build_config/build_config.h"
#include "payload/format.h"

extern "C" {
const wchar_t build_target_spec[] = DEFAULT_TARGET_SPEC_WIDE;
const wchar_t build_product_name[] = L"Stress Test Product";
const wchar_t build_version_text[] = DEFAULT_VERSION_TEXT_WIDE;
}
