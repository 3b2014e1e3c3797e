// How Windows compares file and module names: one UTF-16 unit at a time,
// each mapped to upper case, the way the file system's upcase table and the
// loader's module-name comparison do. Nothing here touches the file system.
#pragma once

#include <string>

// Each UTF-16 unit mapped to its simple upper-case form; surrogates stay as
// they are, so characters beyond the BMP compare exactly, as on Windows.
std::u16string windows_upcase(const std::u16string &name);

// A key under which two host names (UTF-8) that Windows takes for the same
// name are equal. In a name that is not valid UTF-8, ASCII letters are
// upcased and every other byte becomes a lone low surrogate (0xDC00 + byte),
// which no valid name's key holds: such a name equals only itself.
std::u16string windows_name_key(const std::string &name);

bool same_windows_name(const std::string &a, const std::string &b);
