// Build-time values of the stress-test program, in place of the ones the
// packer assembles for an application: the standard target spec, and a
// payload of one entry, app.dll holding the five bytes "hello" in a zstd
// frame of one raw block, so that a parent-role walk has a file to write.
#include "build_config/build_config.h"

extern "C" {
const unsigned char payload_block[72] = {
    // header: index length 28, stream length 14
    28, 0, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0,
    // index record: flags 4 (last entry), size 5, "app.dll" and its NUL
    4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,
    'a', 0, 'p', 0, 'p', 0, '.', 0, 'd', 0, 'l', 0, 'l', 0, 0, 0,
    // content stream: magic, single-segment descriptor, content size 5,
    // last raw block of 5 bytes, the bytes
    0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x05, 0x29, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o',
    // zero fill to offset 64, then the trailer: its own offset
    0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};
const uint64_t payload_block_size = sizeof payload_block;
const wchar_t build_target_spec[] = DEFAULT_TARGET_SPEC;
const wchar_t build_product_name[] = L"Stress Test Product";
const wchar_t build_version_text[] = DEFAULT_VERSION_TEXT;
}
