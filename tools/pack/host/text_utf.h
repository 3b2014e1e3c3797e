// UTF-8 and UTF-16 for the packer (host names, build-time texts, payload
// names) and for the tests' wire text: one decoder and one encoder, used in
// two modes. Strict UTF-8 refuses what Windows could not get back; WTF-8 also
// carries unpaired surrogates, so that any UTF-16 text survives a trip
// through bytes. Header-only and free of platform calls, so that the
// Windows-side test programs share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text_utf {

struct decoded_point {
    char32_t point = 0;
    size_t length = 1;      // bytes taken
    bool well_formed = false; // shortest form, not cut short, at most U+10FFFF
    bool surrogate = false;   // U+D800 to U+DFFF, which strict UTF-8 refuses
};

// The code point that starts at bytes[at].
inline decoded_point decode_utf8_at(std::string_view bytes, size_t at)
{
    decoded_point d;
    unsigned char lead = static_cast<unsigned char>(bytes[at]);
    size_t extra;
    if (lead < 0x80) {
        d.point = lead;
        d.well_formed = true;
        return d;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        d.point = lead & 0x1Fu;
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        d.point = lead & 0x0Fu;
        extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        d.point = lead & 0x07u;
        extra = 3;
    } else {
        return d;
    }
    if (bytes.size() - at <= extra)
        return d; // cut off at the end
    for (size_t k = 1; k <= extra; k++) {
        unsigned char next = static_cast<unsigned char>(bytes[at + k]);
        if ((next & 0xC0) != 0x80)
            return d;
        d.point = (d.point << 6) | (next & 0x3Fu);
    }
    if ((extra == 2 && d.point < 0x800) || (extra == 3 && (d.point < 0x10000 || d.point > 0x10FFFF)))
        return d;
    d.length = extra + 1;
    d.well_formed = true;
    d.surrogate = d.point >= 0xD800 && d.point <= 0xDFFF;
    return d;
}

inline void append_utf16(std::u16string &out, char32_t point)
{
    if (point >= 0x10000) {
        point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(point));
    }
}

inline void append_utf8(std::string &out, char32_t point)
{
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// UTF-16 to bytes: a surrogate pair becomes one code point; an unpaired
// surrogate becomes U+FFFD, or itself with keep_lone_surrogates (WTF-8).
inline std::string encode_utf16(std::u16string_view units, bool keep_lone_surrogates)
{
    std::string out;
    for (size_t i = 0; i < units.size(); i++) {
        char32_t point = units[i];
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            i++;
        } else if (point >= 0xD800 && point <= 0xDFFF && !keep_lone_surrogates) {
            point = 0xFFFD;
        }
        append_utf8(out, point);
    }
    return out;
}

} // namespace text_utf

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// nothing when the bytes are not valid UTF-8.
inline std::optional<std::u16string> utf8_to_utf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        text_utf::decoded_point d = text_utf::decode_utf8_at(text, at);
        if (!d.well_formed || d.surrogate)
            return std::nullopt;
        text_utf::append_utf16(out, d.point);
        at += d.length;
    }
    return out;
}

// WTF-8 bytes to UTF-16: surrogates pass as they are, and each byte of a
// malformed sequence becomes U+FFFD.
inline std::u16string wtf8_to_utf16(std::string_view text)
{
    std::u16string out;
    for (size_t at = 0; at < text.size();) {
        text_utf::decoded_point d = text_utf::decode_utf8_at(text, at);
        text_utf::append_utf16(out, d.well_formed ? d.point : U'\uFFFD');
        at += d.length;
    }
    return out;
}

// Unpaired surrogates become U+FFFD.
inline std::string utf16_to_utf8(std::u16string_view text)
{
    return text_utf::encode_utf16(text, false);
}

// Unpaired surrogates stay, as three bytes each.
inline std::string utf16_to_wtf8(std::u16string_view text)
{
    return text_utf::encode_utf16(text, true);
}
