// The build-time values of one application, placed into the launcher's
// read-only data by the packer: the payload block, the target directory's
// path spec and the product and version texts.
#pragma once

#include <stdint.h>

extern "C" {
extern const unsigned char payload_block[];
extern const uint64_t payload_block_size;
extern const wchar_t build_target_spec[];
extern const wchar_t build_product_name[];
extern const wchar_t build_version_text[];
}
