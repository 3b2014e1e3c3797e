// The one definition of what the packer writes and the launcher reads: the
// payload block's layout and limits, the path-spec keys, and the rules for
// names that a Windows folder can hold. Plain C++ without platform calls, so
// that the launcher, the packer, the benchmark and the tests all include it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Payload block: header (index length, stream length, both u64 LE), index
// records back to back, one zstd content stream, zero fill to a multiple of
// 8, and a u64 trailer that holds its own offset.

inline constexpr uint64_t PAYLOAD_HEADER_BYTES = 16;
// flags (u32) and content size (u64) in front of each record's name
inline constexpr uint64_t PAYLOAD_ENTRY_FIXED_BYTES = 12;
inline constexpr uint64_t PAYLOAD_BLOCK_ALIGNMENT = 8;
inline constexpr uint64_t PAYLOAD_TRAILER_BYTES = 8;
// A name or second string: its NUL must lie among its first 4096 units, so
// at most 4095 units of text.
inline constexpr uint32_t PAYLOAD_NAME_MAX_UNITS = 4096;
inline constexpr uint32_t PAYLOAD_NAME_MAX_TEXT_UNITS = PAYLOAD_NAME_MAX_UNITS - 1;

enum payload_flag : uint32_t {
    PAYLOAD_FLAG_IGNORED = 1,
    PAYLOAD_FLAG_SECOND_STRING = 2,
    PAYLOAD_FLAG_LAST_ENTRY = 4,
    PAYLOAD_FLAGS_KNOWN = 7, // any higher bit makes the index invalid
};

// The launcher's decoder keeps zstd's default limits, which accept frame
// windows of up to 2^27 bytes (128 MiB); a stream never asks for more.
inline constexpr int PAYLOAD_MAX_WINDOW_LOG = 27;

// Total size of a block with the given index and stream lengths: the data,
// zero fill to the next multiple of 8, then the trailer.
constexpr uint64_t block_size_for(uint64_t index_length, uint64_t stream_length)
{
    uint64_t data_end = PAYLOAD_HEADER_BYTES + index_length + stream_length;
    uint64_t aligned = (data_end + PAYLOAD_BLOCK_ALIGNMENT - 1) & ~(PAYLOAD_BLOCK_ALIGNMENT - 1);
    return aligned + PAYLOAD_TRAILER_BYTES;
}

// The trailer's value in a block of block_size bytes: its own offset.
constexpr uint64_t trailer_offset_for(uint64_t block_size)
{
    return block_size - PAYLOAD_TRAILER_BYTES;
}

// ---------------------------------------------------------------------------
// Path specs: literal text with {KEY} placeholders, keys matched without
// regard to case. The table is in the order in which the launcher tests the
// keys; spec_key indexes it.

enum spec_key : unsigned char {
    KEY_TEMP, KEY_PROGRAM, KEY_PROGRAM_BASE, KEY_PROGRAM_DIR, KEY_PID, KEY_HOME,
    KEY_CACHE_DIR, KEY_PRODUCT, KEY_VERSION, KEY_FILE_VERSION, KEY_PRODUCT_VERSION,
    KEY_RANDOM, KEY_TIME_US, KEY_TIME, KEY_NONE,
};

// What a key's value is, as flags. The launcher reads VARYING (the sweep's
// pattern keeps such keys as their names) and TRIMS_BACKSLASHES; the packer's
// spec check reads them all.
enum spec_key_kind : unsigned char {
    SPEC_KEY_TEXT = 0,     // a build-time text without path meaning; spec_key_definition::text says which
    SPEC_KEY_FOLDER = 1,   // an absolute path of an existing folder
    SPEC_KEY_FILE = 2,     // an absolute path of the launcher's own file
    SPEC_KEY_VARYING = 4,  // differs from one run to the next
    // Taken from the launcher's own path: its parent reads it from argv[0]
    // as its caller gave it, its child from its own full path, so the two
    // can differ and such a key has no place in a target spec.
    SPEC_KEY_OWN_PATH = 8,
    // After its value, the backslashes that end the text written so far are
    // dropped: the temp folder comes with one at its end, as any folder may,
    // which would make an empty name before the spec's own backslash.
    SPEC_KEY_TRIMS_BACKSLASHES = 16,
};

// The build-time text that a text key expands to. The launcher carries one
// version text for the three version keys; the packer's check puts in each
// key's own text.
enum spec_text : unsigned char {
    SPEC_TEXT_NONE,
    SPEC_TEXT_PRODUCT,
    SPEC_TEXT_VERSION,
    SPEC_TEXT_FILE_VERSION,
    SPEC_TEXT_PRODUCT_VERSION,
    SPEC_TEXTS,
};

struct spec_key_definition {
    spec_key key;     // its own index, so that the table's order is checked
    const char *name; // upper case ASCII
    unsigned char kind;
    spec_text text;   // SPEC_TEXT_NONE but for the text keys
};

inline constexpr spec_key_definition spec_keys[KEY_NONE] = {
    {KEY_TEMP, "TEMP", SPEC_KEY_FOLDER | SPEC_KEY_TRIMS_BACKSLASHES, SPEC_TEXT_NONE},
    {KEY_PROGRAM, "PROGRAM", SPEC_KEY_FILE | SPEC_KEY_OWN_PATH, SPEC_TEXT_NONE},
    {KEY_PROGRAM_BASE, "PROGRAM_BASE", SPEC_KEY_FILE | SPEC_KEY_OWN_PATH, SPEC_TEXT_NONE},
    {KEY_PROGRAM_DIR, "PROGRAM_DIR", SPEC_KEY_FOLDER | SPEC_KEY_OWN_PATH, SPEC_TEXT_NONE},
    {KEY_PID, "PID", SPEC_KEY_VARYING, SPEC_TEXT_NONE},
    {KEY_HOME, "HOME", SPEC_KEY_FOLDER | SPEC_KEY_TRIMS_BACKSLASHES, SPEC_TEXT_NONE},
    {KEY_CACHE_DIR, "CACHE_DIR", SPEC_KEY_FOLDER | SPEC_KEY_TRIMS_BACKSLASHES, SPEC_TEXT_NONE},
    {KEY_PRODUCT, "PRODUCT", SPEC_KEY_TEXT, SPEC_TEXT_PRODUCT},
    {KEY_VERSION, "VERSION", SPEC_KEY_TEXT, SPEC_TEXT_VERSION},
    {KEY_FILE_VERSION, "FILE_VERSION", SPEC_KEY_TEXT, SPEC_TEXT_FILE_VERSION},
    {KEY_PRODUCT_VERSION, "PRODUCT_VERSION", SPEC_KEY_TEXT, SPEC_TEXT_PRODUCT_VERSION},
    {KEY_RANDOM, "RANDOM", SPEC_KEY_VARYING, SPEC_TEXT_NONE},
    {KEY_TIME_US, "TIME_US", SPEC_KEY_VARYING, SPEC_TEXT_NONE},
    {KEY_TIME, "TIME", SPEC_KEY_VARYING, SPEC_TEXT_NONE},
};

// Row i describes key i, and a key is a build-time text exactly when it
// names one.
constexpr bool spec_keys_in_order(void)
{
    for (unsigned i = 0; i < KEY_NONE; i++) {
        if (spec_keys[i].key != i)
            return false;
        if ((spec_keys[i].kind == SPEC_KEY_TEXT) != (spec_keys[i].text != SPEC_TEXT_NONE))
            return false;
    }
    return true;
}
static_assert(spec_keys_in_order(), "spec_keys is indexed by spec_key, and only text keys name a text");

// Longest key between the braces that the launcher looks up, in units.
inline constexpr uint32_t SPEC_KEY_MAX_UNITS = 1023;

// The target directory's path spec and the version text when the packer is
// given none.
inline constexpr char DEFAULT_TARGET_SPEC[] = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
inline constexpr char DEFAULT_VERSION_TEXT[] = "1.1.0.0";

// The same two texts as the launcher's build-time values hold them (UTF-16),
// for the programs that stand in for the packer's values: literals, so that
// they initialise an array; each must read as its narrow twin above.
#define DEFAULT_TARGET_SPEC_WIDE L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"
#define DEFAULT_VERSION_TEXT_WIDE L"1.1.0.0"

template <size_t N> constexpr bool same_ascii_text(const char (&narrow)[N], const wchar_t (&wide)[N])
{
    for (size_t i = 0; i < N; i++)
        if ((uint32_t)(unsigned char)narrow[i] != (uint32_t)wide[i])
            return false;
    return true;
}
static_assert(same_ascii_text(DEFAULT_TARGET_SPEC, DEFAULT_TARGET_SPEC_WIDE), "the wide target spec differs");
static_assert(same_ascii_text(DEFAULT_VERSION_TEXT, DEFAULT_VERSION_TEXT_WIDE), "the wide version text differs");

// Finds a key by name (any case, given as UTF-16 units or wide characters);
// KEY_NONE when it is none of them.
template <typename Unit> constexpr spec_key find_spec_key(const Unit *key, size_t units)
{
    for (unsigned char i = 0; i < KEY_NONE; i++) {
        const char *name = spec_keys[i].name;
        size_t k = 0;
        for (; k < units && name[k] != 0; k++) {
            uint32_t c = (uint32_t)key[k];
            if (c >= 'a' && c <= 'z')
                c -= 'a' - 'A';
            if (c != (uint32_t)(unsigned char)name[k])
                break;
        }
        if (k == units && name[k] == 0)
            return (spec_key)i;
    }
    return KEY_NONE;
}

// ---------------------------------------------------------------------------
// Windows names. One component of a path (a file or folder name) as UTF-16.

enum name_problem : unsigned char {
    NAME_OK,
    NAME_EMPTY,
    NAME_DOT_OR_DOTDOT,       // "." or "..": would leave its folder
    NAME_CONTROL_CHARACTER,   // below 0x20, or 0x7F
    NAME_BACKSLASH,           // Windows reads it as a folder separator
    NAME_SLASH,               // also a separator on Windows
    NAME_COLON,               // reserved for drives and streams
    NAME_FORBIDDEN_CHARACTER, // one of < > " | ? *
    NAME_TRAILING_DOT_OR_BLANK, // Windows drops them
    NAME_RESERVED_DEVICE,     // CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, any extension
};

constexpr bool is_forbidden_name_character(uint32_t c)
{
    return c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

// The first character of a component that Windows cannot hold, as the
// problem it causes; NAME_OK for a character that is fine.
constexpr name_problem name_character_problem(uint32_t c)
{
    if (c < 0x20 || c == 0x7F)
        return NAME_CONTROL_CHARACTER;
    if (c == '\\')
        return NAME_BACKSLASH;
    if (c == '/')
        return NAME_SLASH;
    if (c == ':')
        return NAME_COLON;
    if (is_forbidden_name_character(c))
        return NAME_FORBIDDEN_CHARACTER;
    return NAME_OK;
}

// Device names are reserved with any extension, and Windows ignores blanks
// before the dot ("NUL .txt" is the device too). The list is Windows's own:
// CON, PRN, AUX, NUL, COM and LPT with a digit from 0 to 9 or a superscript
// one, two or three, and the console's CONIN$ and CONOUT$.
template <typename Unit> constexpr bool is_reserved_device_name(const Unit *name, size_t units)
{
    size_t base = 0;
    while (base < units && (uint32_t)name[base] != '.')
        base++;
    while (base > 0 && (uint32_t)name[base - 1] == ' ')
        base--;
    if (base < 3 || base > 7)
        return false;
    char upper[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t last = (uint32_t)name[base - 1];
    for (size_t i = 0; i < base && i < sizeof upper; i++) {
        uint32_t c = (uint32_t)name[i];
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        // Only the superscript digits, and only as a port's number, lie
        // outside ASCII.
        if (c > 0x7F && !(i == 3 && base == 4))
            return false;
        upper[i] = (char)(c > 0x7F ? 0 : c);
    }
    auto is = [&](const char *word) {
        for (size_t i = 0; word[i] != 0; i++)
            if (upper[i] != word[i])
                return false;
        return true;
    };
    if (base == 3)
        return is("CON") || is("PRN") || is("AUX") || is("NUL");
    if (base == 4) {
        bool port_number = (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
        return (is("COM") || is("LPT")) && port_number;
    }
    return (base == 6 && is("CONIN$")) || (base == 7 && is("CONOUT$"));
}

// Why one component cannot be a Windows name, or NAME_OK.
template <typename Unit> constexpr name_problem windows_name_problem(const Unit *name, size_t units)
{
    if (units == 0)
        return NAME_EMPTY;
    if ((units == 1 && (uint32_t)name[0] == '.') ||
        (units == 2 && (uint32_t)name[0] == '.' && (uint32_t)name[1] == '.'))
        return NAME_DOT_OR_DOTDOT;
    for (size_t i = 0; i < units; i++) {
        name_problem problem = name_character_problem((uint32_t)name[i]);
        if (problem != NAME_OK)
            return problem;
    }
    uint32_t last = (uint32_t)name[units - 1];
    if (last == '.' || last == ' ')
        return NAME_TRAILING_DOT_OR_BLANK;
    if (is_reserved_device_name(name, units))
        return NAME_RESERVED_DEVICE;
    return NAME_OK;
}

// Why an entry's name, a relative path with backslashes between its
// components, could not stay inside the run folder as the name of a file the
// launcher writes: NAME_OK when every component is a Windows name. So a
// leading backslash or two in a row (an empty component), a drive or a
// stream (a colon), "." and "..", a trailing dot or blank that Windows drops
// (".. " is ".."), a slash and a device name are all refused. The packer
// writes no other name; the launcher refuses a block that holds one.
template <typename Unit> constexpr name_problem payload_name_problem(const Unit *name, size_t units)
{
    size_t start = 0;
    for (size_t i = 0; i <= units; i++) {
        if (i < units && (uint32_t)name[i] != '\\')
            continue;
        name_problem problem = windows_name_problem(name + start, i - start);
        if (problem != NAME_OK)
            return problem;
        start = i + 1;
    }
    return NAME_OK;
}

// ---------------------------------------------------------------------------
// Names at the run folder's top under which the launcher keeps files of its
// own. An entry of such a name, in any letter case (Windows takes them for
// one), would take the place of the launcher's file, so the packer refuses
// one in every command. Each row carries its own index, checked below, and
// says what the launcher keeps there.
enum reserved_run_name : unsigned char {
    RESERVED_RUN_MARKER,
    RESERVED_RUN_HOST,
    RESERVED_CACHE_RECORD,
    RESERVED_RUN_NAMES,
};

struct reserved_run_name_definition {
    reserved_run_name which;
    const char *name; // ASCII
    const char *kept; // what the launcher keeps under it, in the packer's words
};

#define RUN_MARKER_FILE_NAME ".mervax-run"
// The child host's file: the launcher writes it there after the payload and
// starts it to run the application library.
#define RUN_HOST_NAME ".mervax-host.exe"
// A cached folder's completion record (payload/entry_digests.h), written
// into it once every entry is in place.
#define CACHE_RECORD_FILE_NAME ".mervax-cache"

inline constexpr reserved_run_name_definition reserved_run_names[RESERVED_RUN_NAMES] = {
    {RESERVED_RUN_MARKER, RUN_MARKER_FILE_NAME, "its marker of the run folder"},
    {RESERVED_RUN_HOST, RUN_HOST_NAME, "the child host that runs the application"},
    {RESERVED_CACHE_RECORD, CACHE_RECORD_FILE_NAME, "a cached folder's completion record"},
};

static_assert(
    [] {
        unsigned index = 0;
        for (const reserved_run_name_definition &row : reserved_run_names)
            if (row.which != index++)
                return false;
        return true;
    }(),
    "reserved_run_names is indexed by reserved_run_name");

// ---------------------------------------------------------------------------
// An entry's full path in the run: the target directory, a backslash and the
// entry's name, in at most this many units with the NUL. The walk refuses a
// longer one with the header error; the packer warns of names that come
// near it. Every path buffer of the launcher has this size (the target
// directory and its spec's expansion, the paths of the marker, the claim,
// the sweep and the removal, the directories above an entry, the module's
// own path), and so a text that the packer writes for the launcher to read
// into one holds at most one unit less.
inline constexpr uint32_t PAYLOAD_FULL_PATH_MAX_UNITS = 4096;
inline constexpr uint32_t PAYLOAD_FULL_PATH_MAX_TEXT_UNITS = PAYLOAD_FULL_PATH_MAX_UNITS - 1;
