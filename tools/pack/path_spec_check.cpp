// Target-spec rules, with the key table that the launcher expands and the
// Windows name rules, both from payload/format.h.
#include "path_spec_check.h"

#include <algorithm>
#include <optional>

#include "pack_error.h"
#include "payload/format.h"
#include "text_utf.h"

namespace {

// Limits count UTF-16 units, not characters: one outside the basic plane, such as an emoji, counts
// as two. A spec of exactly 4095 units passes.
constexpr size_t max_spec_units = 4095;
// Applies to the product name and to the version text, each on its own.
constexpr size_t max_text_units = 1023;

// kind is a set of bits, and one shared bit is enough, so several kinds can be asked for at once.
// The key indexes the table directly, so callers rule out KEY_NONE first.
bool has_kind(spec_key key, unsigned char kind) { return (spec_keys[key].kind & kind) != 0; }

// Keys whose value is a whole absolute path: only the start of a spec can
// take one.
bool gives_whole_path(spec_key key) { return has_kind(key, SPEC_KEY_FOLDER | SPEC_KEY_FILE); }

// A piece of a spec. "{TEMP}\app_{PID}" becomes three: the key TEMP, the literal "\app_" and the
// key PID. Two literals never stand side by side, and a literal is never empty when tokenize makes
// it.
struct token {
    spec_key key;        // KEY_NONE: literal text
    std::u16string text; // the literal text
};

std::string shown(const std::u16string &text) { return "'" + utf16_to_utf8(text) + "'"; }

// Because this never returns, callers need no else or break after it; the cases of the name check
// at the end of check_target_spec depend on that.
[[noreturn]] void refuse(const std::u16string &spec, const std::string &reason)
{
    throw pack_error("target spec " + shown(spec) + ": " + reason);
}

// Splits the spec at its placeholders and refuses stray braces and unknown keys. There is no way
// to escape a brace, so neither can appear as literal text. A spec that is not empty gives at
// least one token.
std::vector<token> tokenize(const std::u16string &spec)
{
    std::vector<token> tokens;
    std::u16string literal;
    for (size_t i = 0; i < spec.size(); i++) {
        char16_t c = spec[i];
        if (c == u'}')
            refuse(spec, "'}' closes no placeholder");
        if (c != u'{') {
            literal.push_back(c);
            continue;
        }
        // Looking for either brace catches an opening one inside a placeholder: in "{TEMP\{PID}"
        // the search stops at the second '{', so the first is reported as unclosed instead of a
        // key named "TEMP\{PID" being looked up.
        size_t close = spec.find_first_of(u"{}", i + 1);
        if (close == std::u16string::npos || spec[close] == u'{')
            refuse(spec, "placeholder at unit " + std::to_string(i) + " is not closed with '}'");
        std::u16string name = spec.substr(i + 1, close - i - 1);
        spec_key key = find_spec_key(name.data(), name.size());
        if (key == KEY_NONE) {
            std::string all;
            for (const spec_key_definition &k : spec_keys)
                all += std::string(all.empty() ? "" : ", ") + k.name;
            refuse(spec, "unknown key {" + utf16_to_utf8(name) + "} (the keys are " + all + ")");
        }
        if (!literal.empty())
            tokens.push_back({KEY_NONE, literal});
        literal.clear();
        tokens.push_back({key, u""});
        // Leaves i on the closing brace, and the loop's step moves past it. Stopping any earlier
        // would make the brace look like one that closes nothing.
        i = close;
    }
    if (!literal.empty())
        tokens.push_back({KEY_NONE, literal});
    return tokens;
}

// Why a character cannot stand in a folder name of the spec, or nothing.
std::optional<std::string> bad_path_character(char16_t c)
{
    switch (name_character_problem(c)) {
    case NAME_CONTROL_CHARACTER:
        return "a control character";
    case NAME_BACKSLASH:
        return "a backslash";
    case NAME_SLASH:
        return "'/' (use '\\' between folders)";
    case NAME_COLON:
        return "a colon outside the drive";
    case NAME_FORBIDDEN_CHARACTER:
        return std::string("'") + static_cast<char>(c) + "', which Windows does not allow in paths";
    default:
        return std::nullopt;
    }
}

} // namespace

// Only emptiness, length and control characters matter here. A name such as "A/B" is fine for the
// version resource; check_target_spec refuses it when the spec uses it in a folder name.
void check_product_name(const std::u16string &product)
{
    if (product.empty())
        throw pack_error("--product: the product name is empty");
    if (product.size() > max_text_units)
        throw pack_error("--product: the product name has more than " + std::to_string(max_text_units) + " units");
    for (char16_t c : product)
        if (c < 0x20 || c == 0x7F)
            throw pack_error("--product: the product name holds a control character");
}

// Returns four numbers taken from the start of the text and lets other text follow: "1.2-beta"
// gives 1, 2, 0, 0, and in "1.2.3.4.5" the fifth number is ignored.
std::vector<uint16_t> check_version_text(const std::u16string &version)
{
    if (version.empty() || version[0] < u'0' || version[0] > u'9')
        throw pack_error("--version " + shown(version) + ": the version must begin with a number, as in 1.1.0.0");
    if (version.size() > max_text_units)
        throw pack_error("--version: the version text has more than " + std::to_string(max_text_units) + " units");
    std::vector<uint16_t> numbers;
    size_t i = 0;
    while (numbers.size() < 4 && i < version.size() && version[i] >= u'0' && version[i] <= u'9') {
        uint32_t n = 0;
        while (i < version.size() && version[i] >= u'0' && version[i] <= u'9') {
            n = n * 10 + (version[i] - u'0');
            // Tested after every digit, so n is at most 65535 before the next step and 655359
            // after it, and a long run of digits cannot overflow 32 bits.
            if (n > 65535)
                throw pack_error("--version " + shown(version) + ": each number of a version must be at most 65535");
            i++;
        }
        numbers.push_back((uint16_t)n);
        if (i < version.size() && version[i] == u'.')
            i++;
        else
            break;
    }
    for (char16_t c : version)
        if (c < 0x20 || c == 0x7F)
            throw pack_error("--version: the version text holds a control character");
    numbers.resize(4, 0);
    return numbers;
}

// Works in three stages: accept the start and cut off its root, split the rest into folder names,
// then check each name. A broken rule throws; a spec that passes but gives the same folder each
// time only brings a warning.
void check_target_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version)
{
    if (spec.empty())
        refuse(spec, "the spec is empty");
    if (spec.size() > max_spec_units)
        refuse(spec, "the spec has more than " + std::to_string(max_spec_units) + " units");
    std::vector<token> tokens = tokenize(spec);

    // The start: an absolute folder or the launcher's own path.
    size_t next = 1;
    // front() is valid because the empty spec was refused above.
    const token &first = tokens.front();
    std::string first_key = first.key != KEY_NONE ? spec_keys[first.key].name : "";
    bool extends_file = false;
    if (first.key != KEY_NONE && has_kind(first.key, SPEC_KEY_FOLDER)) {
    } else if (first.key != KEY_NONE && has_kind(first.key, SPEC_KEY_FILE)) {
        extends_file = true;
    } else if (first.key == KEY_NONE) {
        const std::u16string t = first.text;
        size_t root_end; // where the backslash after the root lies
        // Setting bit 0x20 turns an ASCII capital into its small letter, so 'C' and 'c' both pass.
        // The backslash is required, as "C:app" would be relative to the drive's current folder.
        if (t.size() >= 3 && (t[0] | 0x20) >= u'a' && (t[0] | 0x20) <= u'z' && t[1] == u':' && t[2] == u'\\') {
            root_end = 2;
        } else if (t.size() >= 2 && t[0] == u'\\' && t[1] == u'\\') {
            // \\server\share is the root of a network path.
            size_t server_end = t.find(u'\\', 2);
            // For "\\srv\share\app" the server ends at 5 and the share at 11, so "\app" remains.
            // An empty server or share is refused, and so is a share with nothing after it. Both
            // names must be literal: a key ends this token before the second backslash is found.
            root_end = server_end == std::u16string::npos ? server_end : t.find(u'\\', server_end + 1);
            if (server_end == 2 || root_end == std::u16string::npos || root_end == server_end + 1)
                refuse(spec, "a network path must name a server and a share, as in \\\\server\\share\\folder");
            // The server and share names are cut off below and never reach the main character
            // loop, so they are checked here. The backslash between them is skipped, as it would
            // be refused.
            for (size_t i = 2; i < root_end; i++)
                if (i != server_end)
                    if (auto bad = bad_path_character(t[i]))
                        refuse(spec, "it holds " + *bad);
        } else {
            refuse(spec, "the spec must begin with an absolute folder: {TEMP}, {HOME}, {CACHE_DIR}, "
                         "{PROGRAM_DIR} or a drive such as C:\\");
        }
        // Keeps the backslash after the root, so "C:\app" becomes "\app" and looks just like what
        // follows {TEMP}. next goes back to 0 to have this token read, and with the drive gone,
        // any colon still left is an error.
        tokens[0].text = t.substr(root_end);
        next = 0;
    } else {
        refuse(spec, "{" + first_key + "} cannot begin the spec: it is not an absolute folder");
    }

    // Below the start: components separated by backslashes, made of literal
    // text and keys that give plain names.
    bool varying = false, uses_product = false, uses_version = false;
    // components and has_key run in parallel and must grow and shrink together.
    // "{TEMP}\onefile_{PID}" ends as "" and "onefile_{PID}", with false and true; the leading
    // empty name shows that a backslash followed the root.
    std::vector<std::u16string> components{u""};
    std::vector<bool> has_key{false};
    for (size_t i = next; i < tokens.size(); i++) {
        const token &t = tokens[i];
        if (t.key != KEY_NONE) {
            const char *key = spec_keys[t.key].name;
            if (gives_whole_path(t.key))
                refuse(spec, "{" + std::string(key) + "} gives a whole path and can only begin the spec");
            varying = varying || has_kind(t.key, SPEC_KEY_VARYING);
            uses_product = uses_product || t.key == KEY_PRODUCT;
            uses_version = uses_version || t.key == KEY_VERSION || t.key == KEY_FILE_VERSION ||
                           t.key == KEY_PRODUCT_VERSION;
            // A stand-in for the value, which is a plain name: braces are
            // no character that the checks below refuse.
            components.back() += u"{" + *utf8_to_utf16(key) + u"}";
            has_key.back() = true;
            continue;
        }
        for (char16_t c : t.text) {
            // A backslash always opens a new name, even an empty one, so "a\\b" gives "a", "" and
            // "b", and the empty name is found later.
            if (c == u'\\') {
                components.push_back(u"");
                has_key.push_back(false);
                continue;
            }
            if (auto bad = bad_path_character(c))
                refuse(spec, "it holds " + *bad);
            components.back().push_back(c);
        }
    }

    if (extends_file) {
        // {PROGRAM_BASE}_files: the first component extends the file name.
        if (components.front().empty())
            refuse(spec, "{" + first_key + "} names the launcher's own file; add text right after it, "
                         "as in {" + first_key + "}_files");
    } else {
        // Starting with a backslash after the root: the first component is empty.
        if (components.size() < 2 || !components.front().empty())
            refuse(spec, "the start must be followed by '\\' and a folder name: the launcher removes the "
                         "whole folder when the run ends");
        // Drops the empty name before the first backslash, which would otherwise be refused as an
        // empty folder. For "C:\" a second empty name remains and is refused below, so a bare
        // drive root never passes.
        components.erase(components.begin());
        has_key.erase(has_key.begin());
    }
    // The characters are checked above; what is left of the Windows rules
    // is the whole name's. A name with a key in it is no dot and not empty,
    // and its end is the value's. Device names are left to the launcher.
    for (size_t i = 0; i < components.size(); i++) {
        const std::u16string &c = components[i];
        switch (has_key[i] ? NAME_OK : windows_name_problem(c.data(), c.size())) {
        case NAME_EMPTY:
            refuse(spec, "it has an empty folder name (two backslashes in a row, or one at the end)");
        case NAME_DOT_OR_DOTDOT:
            refuse(spec, "'" + utf16_to_utf8(c) + "' as a folder name would leave the target folder");
        case NAME_TRAILING_DOT_OR_BLANK:
            refuse(spec, "folder name " + shown(c) + " ends in a dot or a blank, which Windows drops");
        default:
            break;
        }
    }
    // Checks characters only, since the value is just a part of a name. A backslash in the product
    // name would otherwise add a folder level that the spec does not show.
    auto fits_a_folder_name = [](const std::u16string &text) {
        return std::none_of(text.begin(), text.end(), [](char16_t c) { return name_character_problem(c) != NAME_OK; });
    };
    if (uses_product && !fits_a_folder_name(product))
        refuse(spec, "it uses {PRODUCT}, and the product name " + shown(product) +
                         " holds a character that Windows does not allow in a folder name");
    if (uses_version && !fits_a_folder_name(version))
        refuse(spec, "it uses the version, and the version text " + shown(version) +
                         " holds a character that Windows does not allow in a folder name");
    // Not refused, because a fixed folder such as "{TEMP}\app" works as long as runs do not
    // overlap.
    if (!varying)
        pack_warning("target spec " + shown(spec) +
                     " has none of {PID}, {TIME_US}, {TIME} or {RANDOM}: two runs at once would share one folder");
}
