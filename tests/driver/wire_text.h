// The text form that the test driver, the probe application and the host-side
// end-to-end support exchange: WTF-8 (UTF-8 that also carries unpaired
// surrogates, so any UTF-16 text survives the trip) with every byte below
// 0x20, 0x7F and '%' written as %XX. One line of it is therefore always one
// line of a file. Header-only, shared by the Windows-side test programs.
#pragma once

#include <string>
#include <string_view>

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
    for (unsigned char c : bytes) {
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

// WTF-8 bytes to UTF-16 units. A malformed sequence yields U+FFFD per byte.
inline std::u16string wtf8_to_utf16(std::string_view bytes)
{
    std::u16string units;
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
        char32_t point = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
        bool ok = extra >= 0 && i + extra < bytes.size();
        for (int k = 1; ok && k <= extra; k++) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next >> 6) != 2)
                ok = false;
            else
                point = (point << 6) | (next & 0x3F);
        }
        if (!ok || point > 0x10FFFF) {
            units += u'\uFFFD';
            i++;
            continue;
        }
        i += extra + 1;
        if (point >= 0x10000) {
            point -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (point >> 10));
            units += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            units += static_cast<char16_t>(point);
        }
    }
    return units;
}

inline std::string utf16_to_wtf8(std::u16string_view units)
{
    std::string bytes;
    for (size_t i = 0; i < units.size(); i++) {
        char32_t point = units[i];
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        }
        if (point < 0x80) {
            bytes += static_cast<char>(point);
        } else if (point < 0x800) {
            bytes += static_cast<char>(0xC0 | (point >> 6));
            bytes += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            bytes += static_cast<char>(0xE0 | (point >> 12));
            bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (point >> 18));
            bytes += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return bytes;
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
