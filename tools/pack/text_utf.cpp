// UTF-8 and UTF-16 conversions for names and build-time texts.
#include "text_utf.h"

// Converts text between UTF-8 and UTF-16 by way of code points, and turns UTF-16 units into and
// out of raw forms. The two directions treat bad input differently: decoding UTF-8 gives up with
// nullopt at the first invalid sequence, while encoding to UTF-8 puts U+FFFD for a lone surrogate
// and goes on. Text with lone surrogates therefore does not survive a round trip.
std::optional<std::u16string> utf8_to_utf16(const std::string &text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
        } else {
            // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards
            // cannot begin a sequence.
            return std::nullopt;
        }
        if (i + extra >= text.size() && extra > 0)
            return std::nullopt; // cut off at the end
        for (size_t k = 1; k <= extra; k++) {
            unsigned char cc = (unsigned char)text[i + k];
            if ((cc & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Shortest form only, and no surrogate code points.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
        i += extra + 1;
    }
    return out;
}

std::string utf16_to_utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low surrogate is used up here, so the loop must not see it again as a lone one.
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back((char)cp);
        } else if (cp < 0x800) {
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The caller must provide 2 * units bytes. NUL units are kept like others.
std::u16string utf16le_units(const unsigned char *bytes, size_t units)
{
    std::u16string out(units, u'\0');
    for (size_t i = 0; i < units; i++)
        out[i] = (char16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Units are written in decimal: "AB" gives 65,66,0 and an empty text gives just 0.
std::string utf16_unit_list(const std::u16string &text)
{
    std::string out;
    for (char16_t unit : text) {
        out += std::to_string((unsigned)unit);
        out += ',';
    }
    out += '0';
    return out;
}
