// The packer tests' own fixtures.
#include "tests/pack/pack_common.h"

#include <cstdint>

namespace pack_tests {

std::string tiny_icon()
{
    // ICONDIR, one ICONDIRENTRY, then a 1x1 32-bit DIB: BITMAPINFOHEADER
    // (height doubled for the mask), one pixel, one padded mask row.
    std::string ico;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            ico.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(0, 2), put(1, 2), put(1, 2);
    put(1, 1), put(1, 1), put(0, 1), put(0, 1), put(1, 2), put(32, 2), put(48, 4), put(22, 4);
    put(40, 4), put(1, 4), put(2, 4), put(1, 2), put(32, 2), put(0, 4), put(8, 4), put(0, 4), put(0, 4),
        put(0, 4), put(0, 4);
    put(0xFF3366CC, 4); // the pixel: a colour the tests can look for
    put(0, 4);
    return ico;
}

} // namespace pack_tests
