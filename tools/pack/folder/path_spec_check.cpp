// Target-spec rules, with the key table that the launcher expands and the
// Windows name rules, both from payload/format.h.
#include "tools/pack/folder/path_spec_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/pack/host/pack_error.h"
#include "payload/format.h"
#include "tools/pack/host/text_utf.h"

namespace {

constexpr size_t max_spec_units = PAYLOAD_FULL_PATH_MAX_TEXT_UNITS;
constexpr size_t max_text_units = 1023;

bool has_kind(spec_key key, unsigned char kind) { return (spec_keys[key].kind & kind) != 0; }

struct token {
    spec_key key;        // KEY_NONE: literal text
    std::u16string text; // the literal text
};

std::string shown(const std::u16string &text) { return "'" + utf16_to_utf8(text) + "'"; }

[[noreturn]] void refuse(const std::u16string &spec, const std::string &reason)
{
    throw pack_error("target spec " + shown(spec) + ": " + reason);
}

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
        size_t close = spec.find_first_of(u"{}", i + 1);
        if (close == std::u16string::npos || spec[close] == u'{')
            refuse(spec, "placeholder at unit " + std::to_string(i) + " is not closed with '}'");
        std::u16string name = spec.substr(i + 1, close - i - 1);
        spec_key key = find_spec_key(name.data(), name.size());
        if (key == KEY_NONE) {
            std::string all;
            for (unsigned char k = 0; k < KEY_NONE; k++)
                if (key_allowed_in_target_spec(static_cast<spec_key>(k)))
                    all += std::string(all.empty() ? "" : ", ") + spec_keys[k].name;
            refuse(spec, "unknown key {" + utf16_to_utf8(name) + "} (the keys are " + all + ")");
        }
        if (!literal.empty())
            tokens.push_back({KEY_NONE, literal});
        literal.clear();
        tokens.push_back({key, u""});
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

bool key_allowed_in_target_spec(spec_key key)
{
    return key != KEY_PROGRAM && key != KEY_PROGRAM_BASE && key != KEY_PROGRAM_DIR;
}

namespace {

// A folder name below the spec's start as the run makes it. The build-time
// texts are known here and stand in the name as they are. The varying keys'
// values are made of ASCII letters, digits, '-' and '_' and are never empty:
// {RANDOM} is 11 units, {TIME_US} 6 digits, {TIME} 1 to 20 digits and {PID}
// one digit or more (the launcher takes an inherited value of that form from
// the environment, so a single digit can come). Such a value holds no dot, no blank and no
// separator, so the name's characters, its being "." or "..", and its end
// are the same for every value, and one stand-in per key shows them.
//
// A device name is the exception that depends on the value. Windows
// reserves one with any extension: the name's base, the text before its
// first dot with blanks at the end dropped, is CON, PRN, AUX, NUL, COM or
// LPT and a digit (0 to 9, or a superscript 1 to 3), CONIN$ or CONOUT$. No
// varying value holds a dot or a '$', so the base ends at a dot of the
// literal text or of a build-time text, and a varying key in the base adds
// a digit ({PID}, {TIME}) or six digits ({TIME_US}) or makes it eleven
// units long ({RANDOM}). The only device name a key can make is
// therefore COM or LPT followed by a one-digit {PID} or {TIME} as the
// base's last character. Their stand-in "1" is such a digit and the others'
// are longer than any device name, so the name with the stand-ins is a
// device name exactly when some run's name can be one.
struct folder_name {
    std::u16string shown; // as the messages show it: build-time texts put in, varying keys as {KEY}
    std::u16string probe; // with the varying keys' stand-ins
    bool empty = true;    // nothing at all between its backslashes
    bool uses_product = false, uses_version = false;
    struct varying_key {
        spec_key key;
        size_t at; // where its stand-in begins in probe
    };
    std::vector<varying_key> keys;
};

std::u16string stand_in(spec_key key)
{
    switch (key) {
    case KEY_RANDOM:
        return std::u16string(11, u'x');
    case KEY_TIME_US:
        return u"000000";
    default: // KEY_PID, KEY_TIME
        return u"1";
    }
}

bool is_version_key(spec_key key) { return key == KEY_VERSION || key == KEY_FILE_VERSION || key == KEY_PRODUCT_VERSION; }

// The first key of the spec that parent and child would expand differently.
std::optional<spec_key> key_from_own_path(const std::vector<token> &tokens)
{
    for (const token &t : tokens)
        if (t.key != KEY_NONE && !key_allowed_in_target_spec(t.key))
            return t.key;
    return std::nullopt;
}

// "with the product name 'X', " when the name holds a build-time text.
std::string texts_put_in(const folder_name &name, const std::u16string &product, const std::u16string &version)
{
    std::string with;
    if (name.uses_product)
        with = "the product name " + shown(product);
    if (name.uses_version)
        with += (with.empty() ? "" : " and ") + std::string("the version ") + shown(version);
    return with.empty() ? "" : "with " + with + ", ";
}

std::string device_reason(const folder_name &name)
{
    const std::u16string &p = name.probe;
    size_t base = std::min(p.find(u'.'), p.size());
    while (base > 0 && p[base - 1] == u' ')
        base--;
    for (auto k = name.keys.rbegin(); k != name.keys.rend(); ++k)
        if (k->at < base)
            return "folder name " + shown(name.shown) + " becomes a reserved device name on Windows whenever {" +
                   spec_keys[k->key].name + "} is a single digit (as in " + shown(p.substr(0, k->at) + u"4") + ")";
    if (base == p.size())
        return "folder name " + shown(name.shown) + " is a reserved device name on Windows";
    return "folder name " + shown(name.shown) + " is a reserved device name on Windows, as " + shown(p.substr(0, base)) +
           " is with any extension";
}

// The reason a build-time text cannot stand in a folder name, or nothing.
std::optional<std::string> text_character_problem(const std::u16string &text)
{
    for (char16_t c : text)
        switch (name_character_problem(c)) {
        case NAME_OK:
            break;
        case NAME_BACKSLASH:
            return "holds a backslash, which would split the folder name in two";
        case NAME_SLASH:
            return "holds '/', which Windows reads as '\\' and which would split the folder name in two";
        default:
            return "holds a character that Windows does not allow in a folder name";
        }
    return std::nullopt;
}

} // namespace

void check_target_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version)
{
    if (spec.empty())
        refuse(spec, "the spec is empty");
    if (spec.size() > max_spec_units)
        refuse(spec, "the spec has more than " + std::to_string(max_spec_units) + " units");
    std::vector<token> tokens = tokenize(spec);
    if (std::optional<spec_key> key = key_from_own_path(tokens))
        refuse(spec, "{" + std::string(spec_keys[*key].name) +
                         "} cannot be in a target spec: the launcher's parent expands it from the command it was "
                         "started with and its child from its own full path, so the two would name different "
                         "folders (begin the spec with {TEMP}, {CACHE_DIR} or {HOME})");

    // The start: an absolute folder.
    size_t next = 1;
    const token &first = tokens.front();
    if (first.key != KEY_NONE && has_kind(first.key, SPEC_KEY_FOLDER)) {
    } else if (first.key == KEY_NONE) {
        const std::u16string t = first.text;
        size_t root_end; // where the backslash after the root lies
        if (t.size() >= 3 && (t[0] | 0x20) >= u'a' && (t[0] | 0x20) <= u'z' && t[1] == u':' && t[2] == u'\\') {
            root_end = 2;
        } else if (t.size() >= 2 && t[0] == u'\\' && t[1] == u'\\') {
            // \\server\share is the root of a network path.
            size_t server_end = t.find(u'\\', 2);
            root_end = server_end == std::u16string::npos ? server_end : t.find(u'\\', server_end + 1);
            if (server_end == 2 || root_end == std::u16string::npos || root_end == server_end + 1)
                refuse(spec, "a network path must name a server and a share, as in \\\\server\\share\\folder");
            for (size_t i = 2; i < root_end; i++)
                if (i != server_end)
                    if (auto bad = bad_path_character(t[i]))
                        refuse(spec, "it holds " + *bad);
        } else {
            refuse(spec, "the spec must begin with an absolute folder: {TEMP}, {HOME}, {CACHE_DIR} or a drive "
                         "such as C:\\");
        }
        tokens[0].text = t.substr(root_end);
        next = 0;
    } else {
        refuse(spec, "{" + std::string(spec_keys[first.key].name) + "} cannot begin the spec: it is not an absolute folder");
    }

    // Below the start: folder names separated by backslashes, made of
    // literal text and keys that give plain names.
    bool varying = false, uses_product = false, uses_version = false;
    std::vector<folder_name> names(1);
    for (size_t i = next; i < tokens.size(); i++) {
        const token &t = tokens[i];
        folder_name &name = names.back();
        if (t.key != KEY_NONE) {
            const char *key = spec_keys[t.key].name;
            if (has_kind(t.key, SPEC_KEY_FOLDER))
                refuse(spec, "{" + std::string(key) + "} gives a whole path and can only begin the spec");
            name.empty = false;
            if (has_kind(t.key, SPEC_KEY_VARYING)) {
                varying = true;
                name.keys.push_back({t.key, name.probe.size()});
                name.shown += u"{" + *utf8_to_utf16(key) + u"}";
                name.probe += stand_in(t.key);
                continue;
            }
            const bool is_product = t.key == KEY_PRODUCT;
            uses_product = uses_product || is_product;
            uses_version = uses_version || is_version_key(t.key);
            name.uses_product = name.uses_product || is_product;
            name.uses_version = name.uses_version || is_version_key(t.key);
            name.shown += is_product ? product : version;
            name.probe += is_product ? product : version;
            continue;
        }
        for (char16_t c : t.text) {
            if (c == u'\\') {
                names.emplace_back();
                continue;
            }
            if (auto bad = bad_path_character(c))
                refuse(spec, "it holds " + *bad);
            names.back().empty = false;
            names.back().shown.push_back(c);
            names.back().probe.push_back(c);
        }
    }

    // Starting with a backslash after the root: the first name is empty.
    if (names.size() < 2 || !names.front().empty)
        refuse(spec, "the start must be followed by '\\' and a folder name: the launcher removes the whole folder "
                     "when the run ends");
    names.erase(names.begin());

    // The run removes its own folder, the last name, and never the folders
    // made above it on the way: one that varies would stay behind after
    // every run.
    for (size_t i = 0; i + 1 < names.size(); i++)
        if (!names[i].keys.empty())
            refuse(spec, "folder " + shown(names[i].shown) + " above the run's own folder holds {" +
                             std::string(spec_keys[names[i].keys.front().key].name) +
                             "}: the run removes only its own folder, so every run would leave a new one behind "
                             "(put the varying keys in the last folder name)");

    if (uses_product)
        if (std::optional<std::string> bad = text_character_problem(product))
            refuse(spec, "it uses {PRODUCT}, and the product name " + shown(product) + " " + *bad);
    if (uses_version)
        if (std::optional<std::string> bad = text_character_problem(version))
            refuse(spec, "it uses the version, and the version text " + shown(version) + " " + *bad);

    // The characters are checked above; what is left of the Windows rules
    // is the whole name's, with the build-time texts put in.
    for (const folder_name &name : names) {
        const std::string with = texts_put_in(name, product, version);
        switch (name.empty ? NAME_EMPTY : windows_name_problem(name.probe.data(), name.probe.size())) {
        case NAME_EMPTY:
            refuse(spec, "it has an empty folder name (two backslashes in a row, or one at the end)");
        case NAME_DOT_OR_DOTDOT:
            refuse(spec, with + shown(name.shown) + " as a folder name would leave the target folder");
        case NAME_TRAILING_DOT_OR_BLANK:
            refuse(spec, with + "folder name " + shown(name.shown) + " ends in a dot or a blank, which Windows drops");
        case NAME_RESERVED_DEVICE:
            refuse(spec, with + device_reason(name));
        default:
            break;
        }
    }

    if (!varying) {
        // The launcher sweeps a folder left behind at its next start only when
        // it can write the spec as a pattern, which a brace in a value stops.
        const bool sweep_blocked = uses_product && product.find_first_of(u"{}") != std::u16string::npos;
        pack_warning("target spec " + shown(spec) +
                     " has none of {PID}, {TIME_US}, {TIME} or {RANDOM}: every run uses the one folder, so a second "
                     "run while one runs is refused because that folder exists, and " +
                     (sweep_blocked ? "a folder that a killed run left behind stays in the way of every later run "
                                      "(the product name " + shown(product) +
                                          " holds a brace, which keeps the next start from recognising it)"
                                    : std::string("a folder that a killed run left behind is removed at the next start "
                                                  "of the same application by the same user")));
    }
}
