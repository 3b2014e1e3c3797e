// The text form that the test driver, the fixture applications and the
// host-side test toolkit exchange: WTF-8 (UTF-8 that also carries unpaired
// surrogates, so any UTF-16 text survives the trip; the conversions are the
// packer's, tools/pack/text_utf.h) with every byte below 0x20, 0x7F and '%'
// written as %XX. One line of it is therefore always one line of a file.
// Header-only, shared by the Windows-side test programs.
#pragma once

#include <string>
#include <string_view>

#include "tools/pack/host/text_utf.h"

namespace wire {

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %XX to bytes; a '%' without two hex digits after it stays as it is.
inline std::string percent_decode(std::string_view text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return bytes;
}

inline std::string percent_encode(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (char byte : bytes) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7F || c == '%') {
            text += '%';
            text += digits[c >> 4];
            text += digits[c & 15];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// Wire text to wide text, for the Windows side, where wchar_t is a UTF-16 unit.
inline std::wstring decode(std::string_view text)
{
    std::u16string units = wtf8_to_utf16(percent_decode(text));
    return std::wstring(units.begin(), units.end());
}

inline std::string encode(std::wstring_view text)
{
    std::u16string units(text.begin(), text.end());
    return percent_encode(utf16_to_wtf8(units));
}

} // namespace wire
