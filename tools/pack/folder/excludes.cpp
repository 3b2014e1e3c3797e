// Exclude globs: their checks when given and their match against the
// folder's paths.
#include "tools/pack/folder/excludes.h"

#include <algorithm>
#include <cstdint>

#include "tools/pack/host/text_utf.h"

namespace {

// Names are matched as code points; in a name that is not UTF-8 every byte
// stands for itself above the Unicode range, so that it matches only itself.
std::u32string code_points(const std::string &text)
{
    std::u32string out;
    const std::optional<std::u16string> units = utf8_to_utf16(text);
    if (!units) {
        for (char byte : text)
            out.push_back(0x110000 + (unsigned char)byte);
        return out;
    }
    for (size_t i = 0; i < units->size(); i++) {
        const char32_t unit = (*units)[i];
        // utf8_to_utf16 writes only whole surrogate pairs.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            out.push_back(0x10000 + ((unit - 0xD800) << 10) + ((*units)[i + 1] - 0xDC00u));
            i++;
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

// Where the set that opens at glob[at] ("[") closes, or npos.
size_t set_end(const std::u32string &glob, size_t at)
{
    size_t i = at + 1;
    if (i < glob.size() && (glob[i] == U'!' || glob[i] == U'^'))
        i++;
    if (i < glob.size() && glob[i] == U']')
        i++;
    while (i < glob.size() && glob[i] != U']')
        i++;
    return i < glob.size() ? i : std::u32string::npos;
}

bool in_set(const std::u32string &glob, size_t open, size_t close, char32_t c)
{
    size_t i = open + 1;
    bool negated = false;
    if (glob[i] == U'!' || glob[i] == U'^') {
        negated = true;
        i++;
    }
    bool member = false;
    for (; i < close; i++) {
        if (i + 2 < close && glob[i + 1] == U'-') {
            member = member || (c >= glob[i] && c <= glob[i + 2]);
            i += 2;
        } else {
            member = member || c == glob[i];
        }
    }
    return member != negated;
}

// Glob matching by dynamic programming over (glob position, text position),
// so that many stars cost no backtracking.
class matcher {
public:
    matcher(const std::u32string &glob, const std::u32string &text)
        : glob_(glob), text_(text), memo_((glob.size() + 1) * (text.size() + 1), -1)
    {
    }
    bool run() { return match(0, 0); }

private:
    const std::u32string &glob_, &text_;
    std::vector<signed char> memo_;

    bool match(size_t g, size_t t)
    {
        signed char &known = memo_[g * (text_.size() + 1) + t];
        if (known < 0)
            known = step(g, t) ? 1 : 0;
        return known == 1;
    }

    bool step(size_t g, size_t t)
    {
        if (g == glob_.size())
            return t == text_.size();
        const char32_t p = glob_[g];
        if (p == U'*' && g + 1 < glob_.size() && glob_[g + 1] == U'*') {
            size_t rest = g + 2;
            // "**/" at the start of a name also stands for no folder at all.
            if (rest < glob_.size() && glob_[rest] == U'/' && (g == 0 || glob_[g - 1] == U'/')) {
                if (match(rest + 1, t))
                    return true;
                for (size_t k = t; k < text_.size(); k++)
                    if (text_[k] == U'/' && match(rest + 1, k + 1))
                        return true;
                return false;
            }
            for (size_t k = t; k <= text_.size(); k++)
                if (match(rest, k))
                    return true;
            return false;
        }
        if (p == U'*') {
            for (size_t k = t;; k++) {
                if (match(g + 1, k))
                    return true;
                if (k == text_.size() || text_[k] == U'/')
                    return false;
            }
        }
        if (t == text_.size() || text_[t] == U'/')
            return p == U'/' && t < text_.size() && match(g + 1, t + 1);
        if (p == U'?')
            return match(g + 1, t + 1);
        if (p == U'[') {
            const size_t close = set_end(glob_, g);
            return in_set(glob_, g, close, text_[t]) && match(close + 1, t + 1);
        }
        return p == text_[t] && match(g + 1, t + 1);
    }
};

} // namespace

std::optional<std::string> exclude_list::add(const std::string &glob)
{
    pattern p;
    p.given = glob;
    p.glob = code_points(glob);
    for (char32_t &c : p.glob)
        if (c == U'\\')
            c = U'/';
    if (!p.glob.empty() && p.glob.front() == U'/') {
        p.whole_path = true;
        p.glob.erase(0, 1);
    }
    if (!p.glob.empty() && p.glob.back() == U'/') {
        p.folders_only = true;
        p.glob.pop_back();
    }
    if (p.glob.empty())
        return std::string("the glob matches no name");
    if (p.glob.find(U"//") != std::u32string::npos || p.glob.front() == U'/' || p.glob.back() == U'/')
        return std::string("the glob has an empty name between two '/'");
    // "./build" would match nothing at all, silently: no name is "." or "..".
    for (size_t start = 0; start <= p.glob.size();) {
        size_t end = p.glob.find(U'/', start);
        if (end == std::u32string::npos)
            end = p.glob.size();
        const std::u32string name = p.glob.substr(start, end - start);
        if (name == U"." || name == U"..")
            return std::string("'") + (name.size() == 1 ? "." : "..") +
                   "' is no name in the folder; write the path from the folder's top";
        start = end + 1;
    }
    for (size_t i = 0; i < p.glob.size(); i++)
        if (p.glob[i] == U'[') {
            const size_t close = set_end(p.glob, i);
            if (close == std::u32string::npos)
                return std::string("'[' opens a set that no ']' closes (write [[] for a '[' itself)");
            i = close;
        }
    if (p.glob.find(U'/') != std::u32string::npos || p.glob.find(U"**") != std::u32string::npos)
        p.whole_path = true;
    patterns_.push_back(std::move(p));
    return std::nullopt;
}

std::optional<std::string> exclude_list::excluding(const std::string &relative) const
{
    const std::u32string path = code_points(relative);
    for (const pattern &p : patterns_) {
        // Every name on the path, or every path from the top, ends at a
        // '/' or at the end; the last is the file itself.
        size_t start = 0;
        while (true) {
            const size_t slash = path.find(U'/', start);
            const bool is_file = slash == std::u32string::npos;
            const size_t end = is_file ? path.size() : slash;
            if (!(is_file && p.folders_only)) {
                const std::u32string part = p.whole_path ? path.substr(0, end) : path.substr(start, end - start);
                if (matcher(p.glob, part).run())
                    return p.given;
            }
            if (is_file)
                break;
            start = slash + 1;
        }
    }
    return std::nullopt;
}
