// The payload's entry order (see entry_order.h). Portable: names only.
#include "tools/pack/folder/entry_order.h"

#include <algorithm>

bool put_in_payload_order(std::vector<pack_entry> &entries, const std::string &library)
{
    // std::string compares its chars as unsigned bytes (char_traits<char>
    // uses memcmp semantics), which is UTF-8 code point order.
    std::sort(entries.begin(), entries.end(),
              [](const pack_entry &a, const pack_entry &b) { return a.relative < b.relative; });
    auto it = std::find_if(entries.begin(), entries.end(), [&](const pack_entry &e) { return e.relative == library; });
    if (it == entries.end())
        return false;
    std::rotate(entries.begin(), it, it + 1);
    return true;
}
