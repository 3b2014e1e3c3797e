// Case-insensitive names, upcased by the C library's Unicode tables
// (C.UTF-8). Windows' own upcase table is of an older Unicode version and
// can differ for letters added since.
#include "tools/pack/folder/name_case.h"


#include "tools/pack/host/host_files.h"
#include "tools/pack/host/text_utf.h"

namespace {

char16_t upcase_unit(char16_t unit)
{
    if (unit < 0x80)
        return unit >= u'a' && unit <= u'z' ? (char16_t)(unit - (u'a' - u'A')) : unit;
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return unit;
    return host_upcase_unit(unit);
}

} // namespace

std::u16string windows_upcase(const std::u16string &name)
{
    std::u16string out = name;
    for (char16_t &unit : out)
        unit = upcase_unit(unit);
    return out;
}

std::u16string windows_name_key(const std::string &name)
{
    if (std::optional<std::u16string> units = utf8_to_utf16(name))
        return windows_upcase(*units);
    std::u16string key;
    for (char byte : name) {
        const unsigned char c = (unsigned char)byte;
        key.push_back(c < 0x80 ? upcase_unit(c) : (char16_t)(0xDC00 + c));
    }
    return key;
}

bool same_windows_name(const std::string &a, const std::string &b)
{
    return windows_name_key(a) == windows_name_key(b);
}
