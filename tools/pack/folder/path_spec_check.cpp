// Target-spec rules, with the key table that the launcher expands and the
// Windows name rules, both from payload/format.h. What a key may do here
// follows from its kind in that table.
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
// The usage text's width, which the help's key lines keep to.
constexpr size_t help_columns = 78;

bool has_kind(spec_key key, unsigned char kind) { return (spec_keys[key].kind & kind) != 0; }

// A folder key that parent and child expand alike.
bool may_begin_spec(spec_key key) { return has_kind(key, SPEC_KEY_FOLDER) && key_allowed_in_target_spec(key); }
bool is_varying(spec_key key) { return has_kind(key, SPEC_KEY_VARYING); }

// The order in which the own-path refusal's advice and the fixed-folder
// warning name keys, the usual choice first; the other lists follow the
// table. Every key stands in it once.
constexpr spec_key advice_order[KEY_NONE] = {
    KEY_TEMP,    KEY_CACHE_DIR,     KEY_HOME,    KEY_PID,          KEY_TIME_US,         KEY_TIME,
    KEY_RANDOM,  KEY_PRODUCT,       KEY_VERSION, KEY_FILE_VERSION, KEY_PRODUCT_VERSION, KEY_PROGRAM,
    KEY_PROGRAM_BASE, KEY_PROGRAM_DIR,
};
constexpr bool each_key_once(const spec_key (&order)[KEY_NONE])
{
    for (unsigned k = 0; k < KEY_NONE; k++) {
        unsigned times = 0;
        for (spec_key key : order)
            times += key == k ? 1 : 0;
        if (times != 1)
            return false;
    }
    return true;
}
static_assert(each_key_once(advice_order), "advice_order names every key once");

std::string braced(spec_key key) { return "{" + std::string(spec_keys[key].name) + "}"; }

// Items joined by ", ", the last by last_joiner.
std::string joined(const std::vector<std::string> &items, const char *last_joiner)
{
    std::string list;
    for (size_t i = 0; i < items.size(); i++)
        list += (i == 0 ? "" : i + 1 == items.size() ? last_joiner : ", ") + items[i];
    return list;
}

enum class key_order { table, advice };

// The keys that `which` selects, in braces or as bare names.
std::vector<std::string> keys_where(bool (*which)(spec_key), key_order order, bool in_braces = true)
{
    std::vector<std::string> keys;
    for (unsigned k = 0; k < KEY_NONE; k++) {
        const spec_key key = order == key_order::table ? static_cast<spec_key>(k) : advice_order[k];
        if (which(key))
            keys.push_back(in_braces ? braced(key) : spec_keys[key].name);
    }
    return keys;
}

// How the messages speak of each build-time text. A version text the same
// as the version is spoken of as the version: the launcher carries one
// version text for the three version keys.
struct text_words {
    spec_text text;    // its own index, so that the table's order is checked
    const char *with;  // in "with the product name 'X', "
    const char *uses;  // in "it uses {PRODUCT}, and ..."
    const char *named; // in "..., and the product name 'X' holds ..."
    spec_text same_as; // the text it is spoken of as when their values are the same
};
constexpr text_words words_of[SPEC_TEXTS] = {
    {SPEC_TEXT_NONE, "", "", "", SPEC_TEXT_NONE},
    {SPEC_TEXT_PRODUCT, "the product name", "{PRODUCT}", "the product name", SPEC_TEXT_PRODUCT},
    {SPEC_TEXT_VERSION, "the version", "the version", "the version text", SPEC_TEXT_VERSION},
    {SPEC_TEXT_FILE_VERSION, "the file version", "{FILE_VERSION}", "the file version text", SPEC_TEXT_VERSION},
    {SPEC_TEXT_PRODUCT_VERSION, "the product version", "{PRODUCT_VERSION}", "the product version text",
     SPEC_TEXT_VERSION},
};
constexpr bool words_in_order()
{
    for (unsigned t = 0; t < SPEC_TEXTS; t++)
        if (words_of[t].text != t)
            return false;
    return true;
}
static_assert(words_in_order(), "words_of is indexed by spec_text");

// The text a message names for text: the one it reads as when their values
// are the same.
spec_text spoken_as(spec_text text, const build_texts &texts)
{
    const spec_text same = words_of[text].same_as;
    return texts.of(same) == texts.of(text) ? same : text;
}

struct token {
    spec_key key;        // KEY_NONE: literal text
    std::u16string text; // the literal text
};

std::string shown(const std::u16string &text) { return "'" + utf16_to_utf8(text) + "'"; }

// Which spec the refusals speak of: the target spec, or the cache spec
// while check_cache_spec runs its rules.
const char *spec_label = "target spec";

[[noreturn]] void refuse(const std::u16string &spec, const std::string &reason)
{
    throw pack_error(spec_label + std::string(" ") + shown(spec) + ": " + reason);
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
            const std::string all = joined(keys_where(key_allowed_in_target_spec, key_order::table, false), ", ");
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

const std::u16string &build_texts::of(spec_text text) const
{
    static const std::u16string none;
    switch (text) {
    case SPEC_TEXT_PRODUCT:
        return product;
    case SPEC_TEXT_VERSION:
        return version;
    case SPEC_TEXT_FILE_VERSION:
        return file_version;
    case SPEC_TEXT_PRODUCT_VERSION:
        return product_version;
    case SPEC_TEXT_NONE:
    case SPEC_TEXTS:
        break;
    }
    return none;
}

bool key_allowed_in_target_spec(spec_key key) { return !has_kind(key, SPEC_KEY_OWN_PATH); }

std::string target_spec_keys_help()
{
    std::string text = "\ntarget-spec keys (case-insensitive, in braces):\n ";
    size_t column = 1;
    std::string not_allowed;
    for (unsigned char k = 0; k < KEY_NONE; k++) {
        const std::string key = " " + braced(static_cast<spec_key>(k));
        if (!key_allowed_in_target_spec(static_cast<spec_key>(k))) {
            not_allowed += key;
            continue;
        }
        if (column + key.size() > help_columns) {
            text += "\n ";
            column = 1;
        }
        text += key;
        column += key.size();
    }
    return text + "\nnot in a target spec, where parent and child would expand them differently:\n " + not_allowed +
           "\n";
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
    bool uses[SPEC_TEXTS] = {}; // by the text it is spoken of as (spoken_as)
    struct varying_key {
        spec_key key;
        size_t at; // where its stand-in begins in probe
    };
    std::vector<varying_key> keys;
};

// The folder names below the start, and what the spec as a whole uses.
struct spec_names {
    std::vector<folder_name> names;
    bool varying = false;
    bool uses[SPEC_TEXTS] = {};
};

// A varying key's stand-in. Every key is named, so that a new varying key
// cannot go without one; the others have none.
std::u16string stand_in(spec_key key)
{
    switch (key) {
    case KEY_RANDOM:
        return std::u16string(11, u'x');
    case KEY_TIME_US:
        return u"000000";
    case KEY_PID:
    case KEY_TIME:
        return u"1";
    case KEY_TEMP:
    case KEY_PROGRAM:
    case KEY_PROGRAM_BASE:
    case KEY_PROGRAM_DIR:
    case KEY_HOME:
    case KEY_CACHE_DIR:
    case KEY_PRODUCT:
    case KEY_VERSION:
    case KEY_FILE_VERSION:
    case KEY_PRODUCT_VERSION:
    case KEY_NONE:
        break;
    }
    return u"";
}

// "with the product name 'X', " when the name holds a build-time text.
std::string texts_put_in(const folder_name &name, const build_texts &texts)
{
    std::vector<std::string> put_in;
    for (unsigned t = SPEC_TEXT_PRODUCT; t < SPEC_TEXTS; t++)
        if (name.uses[t])
            put_in.push_back(words_of[t].with + (" " + shown(texts.of(static_cast<spec_text>(t)))));
    return put_in.empty() ? "" : "with " + joined(put_in, " and ") + ", ";
}

std::string device_reason(const folder_name &name)
{
    const std::u16string &p = name.probe;
    size_t base = std::min(p.find(u'.'), p.size());
    while (base > 0 && p[base - 1] == u' ')
        base--;
    for (auto k = name.keys.rbegin(); k != name.keys.rend(); ++k)
        if (k->at < base)
            return "folder name " + shown(name.shown) + " becomes a reserved device name on Windows whenever " +
                   braced(k->key) + " is a single digit (as in " + shown(p.substr(0, k->at) + u"4") + ")";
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

void check_size(const std::u16string &spec)
{
    if (spec.empty())
        refuse(spec, "the spec is empty");
    if (spec.size() > max_spec_units)
        refuse(spec, "the spec has more than " + std::to_string(max_spec_units) + " units");
}

void refuse_own_path_keys(const std::u16string &spec, const std::vector<token> &tokens)
{
    for (const token &t : tokens)
        if (t.key != KEY_NONE && !key_allowed_in_target_spec(t.key))
            refuse(spec, braced(t.key) +
                             " cannot be in a target spec: the launcher's parent expands it from the command it was "
                             "started with and its child from its own full path, so the two would name different "
                             "folders (begin the spec with " +
                             joined(keys_where(may_begin_spec, key_order::advice), " or ") + ")");
}

// Where the backslash after the root of an absolute literal start lies: a
// drive, or \\server\share of a network path.
size_t literal_root_end(const std::u16string &spec, const std::u16string &t)
{
    if (t.size() >= 3 && (t[0] | 0x20) >= u'a' && (t[0] | 0x20) <= u'z' && t[1] == u':' && t[2] == u'\\')
        return 2;
    if (t.size() < 2 || t[0] != u'\\' || t[1] != u'\\')
        refuse(spec, "the spec must begin with an absolute folder: " + joined(keys_where(may_begin_spec, key_order::table), ", ") +
                         " or a drive such as C:\\");
    size_t server_end = t.find(u'\\', 2);
    size_t root_end = server_end == std::u16string::npos ? server_end : t.find(u'\\', server_end + 1);
    if (server_end == 2 || root_end == std::u16string::npos || root_end == server_end + 1)
        refuse(spec, "a network path must name a server and a share, as in \\\\server\\share\\folder");
    for (size_t i = 2; i < root_end; i++)
        if (i != server_end)
            if (auto bad = bad_path_character(t[i]))
                refuse(spec, "it holds " + *bad);
    return root_end;
}

// Checks the start, an absolute folder, and takes a literal one's root off
// the first token; returns the index of the first token after the start.
size_t take_start(const std::u16string &spec, std::vector<token> &tokens)
{
    token &first = tokens.front();
    if (first.key == KEY_NONE) {
        first.text = first.text.substr(literal_root_end(spec, first.text));
        return 0;
    }
    if (!may_begin_spec(first.key))
        refuse(spec, braced(first.key) + " cannot begin the spec: it is not an absolute folder");
    return 1;
}

// Adds a key's value (a build-time text) or its stand-in to the last name.
void add_key(const std::u16string &spec, spec_key key, const build_texts &texts, spec_names &out)
{
    folder_name &name = out.names.back();
    if (has_kind(key, SPEC_KEY_FOLDER))
        refuse(spec, braced(key) + " gives a whole path and can only begin the spec");
    name.empty = false;
    if (is_varying(key)) {
        out.varying = true;
        name.keys.push_back({key, name.probe.size()});
        name.shown += *utf8_to_utf16(braced(key));
        name.probe += stand_in(key);
        return;
    }
    const spec_text text = spec_keys[key].text;
    const spec_text spoken = spoken_as(text, texts);
    out.uses[spoken] = name.uses[spoken] = true;
    name.shown += texts.of(text);
    name.probe += texts.of(text);
}

// Below the start: folder names separated by backslashes, made of literal
// text and keys that give plain names.
spec_names split_names(const std::u16string &spec, const std::vector<token> &tokens, size_t next,
                       const build_texts &texts)
{
    spec_names out;
    out.names.resize(1);
    for (size_t i = next; i < tokens.size(); i++) {
        if (tokens[i].key != KEY_NONE) {
            add_key(spec, tokens[i].key, texts, out);
            continue;
        }
        for (char16_t c : tokens[i].text) {
            if (c == u'\\') {
                out.names.emplace_back();
                continue;
            }
            if (auto bad = bad_path_character(c))
                refuse(spec, "it holds " + *bad);
            folder_name &name = out.names.back();
            name.empty = false;
            name.shown.push_back(c);
            name.probe.push_back(c);
        }
    }
    // Starting with a backslash after the root: the first name is empty.
    if (out.names.size() < 2 || !out.names.front().empty)
        refuse(spec, "the start must be followed by '\\' and a folder name: the launcher removes the whole folder "
                     "when the run ends");
    out.names.erase(out.names.begin());
    return out;
}

// The run removes its own folder, the last name, and never the folders made
// above it on the way: one that varies would stay behind after every run.
void refuse_varying_above_run_folder(const std::u16string &spec, const std::vector<folder_name> &names)
{
    for (size_t i = 0; i + 1 < names.size(); i++)
        if (!names[i].keys.empty())
            refuse(spec, "folder " + shown(names[i].shown) + " above the run's own folder holds " +
                             braced(names[i].keys.front().key) +
                             ": the run removes only its own folder, so every run would leave a new one behind "
                             "(put the varying keys in the last folder name)");
}

void check_texts_used(const std::u16string &spec, const spec_names &found, const build_texts &texts)
{
    for (unsigned t = SPEC_TEXT_PRODUCT; t < SPEC_TEXTS; t++) {
        const std::u16string &text = texts.of(static_cast<spec_text>(t));
        if (found.uses[t])
            if (std::optional<std::string> bad = text_character_problem(text))
                refuse(spec, std::string("it uses ") + words_of[t].uses + ", and " + words_of[t].named + " " +
                                 shown(text) + " " + *bad);
    }
}

// The characters are checked before; what is left of the Windows rules is
// the whole name's, with the build-time texts put in.
void check_names(const std::u16string &spec, const std::vector<folder_name> &names, const build_texts &texts)
{
    for (const folder_name &name : names) {
        const std::string with = texts_put_in(name, texts);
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
}

void warn_of_one_folder(const std::u16string &spec, const spec_names &found, const build_texts &texts)
{
    // The launcher sweeps a folder left behind at its next start only when
    // it can write the spec as a pattern, which a brace in a value stops.
    std::string blocked_by;
    for (unsigned t = SPEC_TEXT_PRODUCT; t < SPEC_TEXTS && blocked_by.empty(); t++) {
        const std::u16string &text = texts.of(static_cast<spec_text>(t));
        if (found.uses[t] && text.find_first_of(u"{}") != std::u16string::npos)
            blocked_by = words_of[t].named + (" " + shown(text));
    }
    pack_warning("target spec " + shown(spec) + " has none of " + joined(keys_where(is_varying, key_order::advice), " or ") +
                 ": every run uses the one folder, so a second run while one runs is refused because that folder "
                 "exists, and " +
                 (!blocked_by.empty() ? "a folder that a killed run left behind stays in the way of every later run "
                                        "(" + blocked_by + " holds a brace, which keeps the next start from "
                                        "recognising it)"
                                      : std::string("a folder that a killed run left behind is removed at the next "
                                                    "start of the same application by the same user")));
}

} // namespace

void check_target_spec(const std::u16string &spec, const build_texts &texts)
{
    check_size(spec);
    std::vector<token> tokens = tokenize(spec);
    refuse_own_path_keys(spec, tokens);
    const size_t next = take_start(spec, tokens);
    const spec_names names = split_names(spec, tokens, next, texts);
    refuse_varying_above_run_folder(spec, names.names);
    check_texts_used(spec, names, texts);
    check_names(spec, names.names, texts);
    if (!names.varying)
        warn_of_one_folder(spec, names, texts);
}

void check_target_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version)
{
    check_target_spec(spec, build_texts{product, version, version, version});
}

namespace {

struct cache_spec_label {
    cache_spec_label() { spec_label = "cache spec"; }
    ~cache_spec_label() { spec_label = "target spec"; }
};

} // namespace

void check_cache_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version)
{
    const cache_spec_label label;
    const build_texts texts{product, version, version, version};
    check_size(spec);
    std::vector<token> tokens = tokenize(spec);
    refuse_own_path_keys(spec, tokens);
    const size_t next = take_start(spec, tokens);
    const spec_names names = split_names(spec, tokens, next, texts);
    for (const folder_name &name : names.names)
        if (!name.keys.empty())
            refuse(spec, braced(name.keys.front().key) +
                             " differs from run to run, so every start would unpack a cache of its own and "
                             "none would be used again");
    check_texts_used(spec, names, texts);
    check_names(spec, names.names, texts);
}
