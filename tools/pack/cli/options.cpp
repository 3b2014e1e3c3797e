// The option table and what is made from it: the parser, which refuses an
// option that a command does not take, and the options part of --help, laid
// out in two columns. The readers below check a value where it is used.
#include "tools/pack/cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "payload/descriptor.h"
#include "tools/pack/folder/app_folder.h"
#include "tools/pack/host/text_utf.h"
#include "tools/pack/image/pe_writer.h"

namespace {

enum class option_kind {
    flag,       // no value; given again, it changes nothing
    value,      // one value, from "--name=VALUE" or the next argument
    repeatable, // a value, and each use adds one
};

struct option_choice {
    std::string word;
    int value;
};

struct option_spec {
    std::string name; // the long name, without "--"
    char short_name;  // 0 when it has none
    option_kind kind;
    unsigned commands; // command_bit values; every_command for all
    // Shown after the name in --help; a choice option shows its words.
    std::string value_name;
    // Lines of its help, the later ones from '\n'; empty: not shown (list's
    // --json is in its command line of the usage).
    std::string help;
    std::vector<option_choice> choices;
};

// The commands that an option applies to; every_command takes in a word
// that names no command too.
constexpr unsigned every_command = ~0u;
constexpr unsigned folder_commands = for_build | for_block;
constexpr unsigned launcher_commands = for_build | for_embed;
constexpr unsigned writing_commands = for_build | for_block | for_embed;

struct option_section {
    std::string heading;
    std::vector<option_spec> options;
};

option_spec flag(std::string name, char short_name, unsigned commands, std::string help)
{
    return {std::move(name), short_name, option_kind::flag, commands, "", std::move(help), {}};
}

option_spec value(std::string name, char short_name, unsigned commands, std::string value_name, std::string help)
{
    return {std::move(name), short_name, option_kind::value, commands, std::move(value_name), std::move(help), {}};
}

option_spec repeatable(std::string name, unsigned commands, std::string value_name, std::string help)
{
    return {std::move(name), 0, option_kind::repeatable, commands, std::move(value_name), std::move(help), {}};
}

option_spec choice(std::string name, unsigned commands, std::vector<option_choice> choices, std::string help)
{
    std::string words;
    for (const option_choice &c : choices)
        words += (words.empty() ? "" : "|") + c.word;
    return {std::move(name), 0, option_kind::value, commands, words, std::move(help), std::move(choices)};
}

option_choice level_choice(execution_level level)
{
    return {execution_level_name(level), static_cast<int>(level)};
}

// The one list of options, in the order that --help shows them.
const std::vector<option_section> &option_table()
{
    static const std::vector<option_section> table = {
        {"options of build and block:",
         {value("library", 0, folder_commands, "REL",
                "the application library, relative to APP_DIR\n"
                "(default: the only top-level .dll exporting run_code as a function)"),
          value("program", 0, folder_commands | for_embed, "REL.exe",
                "a 64-bit Windows program, relative to APP_DIR, that the launcher\n"
                "starts as its child instead of a library (not with --library;\n"
                "default: the only top-level .exe when no .dll exports run_code;\n"
                "embed: the block's first entry, which is then the program)"),
          repeatable("exclude", folder_commands, "GLOB",
                     "leave out matching files and folders (repeatable); a glob\n"
                     "without '/' matches any name on the path ('.git', '*.pdb'),\n"
                     "one with '/' the path from APP_DIR ('docs/*.md', 'build/**')"),
          repeatable("allow-missing", folder_commands, "DLL",
                     "a DLL the target machines have, which the folder need not\n"
                     "carry (repeatable)"),
          repeatable("dll-path", folder_commands, "DIR",
                     "a folder to take a DLL from that the application imports and\n"
                     "the folder lacks, carried beside the library (repeatable,\n"
                     "searched in order; only 64-bit x86 DLLs are taken)"),
          value("level", 0, folder_commands, "N", "zstd level 1-22 (default 19)"),
          value("threads", 0, folder_commands, "N", "compression threads (default: one per core; the output is the same)"),
          value("window-log", 0, folder_commands, "N",
                "zstd window of 2^N bytes, 10-27: what the launcher's decoder\n"
                "allocates (default: the smallest that holds the content, at most 24)"),
          flag("no-checksum", 0, folder_commands,
               "leave the content checksum out of the zstd frame (the launcher\n"
               "then cannot tell damaged content from what was packed)")}},
        {"options of build and embed:",
         {value("product", 0, launcher_commands, "NAME",
                "product name (version resource, {PRODUCT}; default \"Mervax Application\")"),
          value("version", 0, launcher_commands, "TEXT",
                "one to four numbers 0-65535 separated by dots (version\n"
                "resource, {VERSION}; default 1.1.0.0)"),
          value("company", 0, launcher_commands, "TEXT", "CompanyName of the version resource (default: none)"),
          value("copyright", 0, launcher_commands, "TEXT", "LegalCopyright of the version resource (default: none)"),
          value("description", 0, launcher_commands, "TEXT", "FileDescription of the version resource (default: the product)"),
          value("original-filename", 0, launcher_commands, "NAME", "OriginalFilename (default: the output's file name)"),
          value("target-spec", 0, launcher_commands, "SPEC",
                "target folder's path spec (default {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM})"),
          flag("cache", 0, launcher_commands,
               "unpack once into a kept folder, proven on every start (default:\n"
               "a fresh folder per run, removed at its end)"),
          value("cache-spec", 0, launcher_commands, "SPEC",
                "the folder that holds the kept folders (implies --cache; default\n"
                "{CACHE_DIR}\\Mervax\\{PRODUCT}; no key that varies per run)"),
          value("icon", 0, launcher_commands, "FILE.ico", "the launcher's icon"),
          choice("execution-level", launcher_commands,
                 {level_choice(execution_level::require_administrator),
                  level_choice(execution_level::highest_available), level_choice(execution_level::as_invoker)},
                 "the level the manifest requests (default requireAdministrator;\n"
                 "with a program, its manifest's, or asInvoker without one)"),
          choice("app-dll-search", launcher_commands,
                 {{"narrow", 0}, {"standard", LAUNCHER_OPTION_STANDARD_DLL_SEARCH}},
                 "narrow (default): the application's loads by bare name search the\n"
                 "run folder and the system folder only; standard: the system's\n"
                 "standard order, PATH too; only with --execution-level asInvoker"),
          choice("subsystem", launcher_commands,
                 {{"windows", subsystem_windows_gui}, {"console", subsystem_windows_console}},
                 "windows (default): no console of its own; console: shares the\n"
                 "console it starts from, and a shell waits for it (with a\n"
                 "program, the default is the program's own)")}},
        // -q is taken by every command, so that list refuses it in its own words.
        {"all commands:",
         {value("output", 'o', writing_commands, "FILE", "the file to write"),
          value("depfile", 0, writing_commands, "FILE",
                "also write a Make-style depfile: the output and every file and\n"
                "folder read to make it"),
          flag("quiet", 'q', every_command, "no progress line and no summary")}},
        {"", {flag("json", 0, for_list, "")}},
    };
    return table;
}

const option_spec *find_option(const std::string &name, char short_name)
{
    for (const option_section &section : option_table())
        for (const option_spec &spec : section.options)
            if (short_name ? spec.short_name == short_name : spec.name == name)
                return &spec;
    return nullptr;
}

const option_spec &known_option(const std::string &name)
{
    const option_spec *spec = find_option(name, 0);
    if (!spec)
        throw pack_error("no option --" + name); // a name in this program's code
    return *spec;
}

// The option that an argument starting with '-' names, and the value that
// it carries after '='; usage_error when it names none.
const option_spec &option_named(const std::string &arg, std::optional<std::string> &inline_value)
{
    const option_spec *spec = nullptr;
    if (arg.size() == 2 && arg[1] != '-') {
        spec = find_option("", arg[1]);
    } else if (arg.rfind("--", 0) == 0) {
        std::string name = arg.substr(2);
        if (size_t eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        spec = find_option(name, 0);
        if (!spec)
            throw usage_error("unknown option --" + name);
    }
    if (!spec)
        throw usage_error("unknown option " + arg);
    return *spec;
}

// One option argument at argv[i]; one that takes its value from the next
// argument moves i on to it.
void parse_option(options &o, unsigned command, int argc, char **argv, int &i)
{
    const std::string arg = argv[i];
    std::optional<std::string> value;
    const option_spec &spec = option_named(arg, value);
    const std::string shown = "--" + spec.name;
    if (spec.commands != every_command && (spec.commands & command) == 0)
        throw usage_error("option " + shown + " does not apply to " + o.command);
    if (spec.kind == option_kind::flag) {
        if (value)
            throw usage_error("option " + shown + " takes no value");
        o.values[spec.name].push_back("");
        return;
    }
    if (!value) {
        if (i + 1 >= argc)
            throw usage_error("option " + arg + " needs a value");
        value = argv[++i];
    }
    if (spec.kind != option_kind::repeatable && o.given(spec.name))
        throw usage_error("option " + shown + " is given twice");
    o.values[spec.name].push_back(*value);
}

// An option's names and value as --help shows them: "-o, --output FILE".
std::string option_label(const option_spec &spec)
{
    std::string label = spec.short_name ? std::string("-") + spec.short_name + ", --" : "--";
    label += spec.name;
    return spec.value_name.empty() ? label : label + " " + spec.value_name;
}

// Help lines: the label, and its help from column 22 (two spaces past a
// longer label, or from the next line when that line would pass 80
// columns); the later lines of the help from column 22 too.
std::string option_help(const option_spec &spec)
{
    const std::string indent(22, ' ');
    const std::string label = "  " + option_label(spec);
    const std::string help = spec.help + "\n";
    const std::string first = help.substr(0, help.find('\n'));
    std::string text = label;
    if (label.size() < indent.size())
        text += std::string(indent.size() - label.size(), ' ');
    else if (label.size() + 2 + first.size() <= 80)
        text += "  ";
    else
        text += "\n" + indent;
    for (size_t at = 0; at < help.size();) {
        const size_t end = help.find('\n', at) + 1;
        text += (at == 0 ? "" : indent) + help.substr(at, end - at);
        at = end;
    }
    return text;
}

} // namespace

options parse_command_line(int argc, char **argv, unsigned command)
{
    options o;
    o.command = argv[1];
    bool only_positional = false;
    for (int i = 2; i < argc; i++) {
        const std::string arg = argv[i];
        if (only_positional || arg.empty() || arg[0] != '-' || arg == "-")
            o.positional.push_back(arg);
        else if (arg == "--")
            only_positional = true;
        else
            parse_option(o, command, argc, argv, i);
    }
    return o;
}

std::string options_usage()
{
    std::string text;
    for (const option_section &section : option_table()) {
        if (section.heading.empty())
            continue;
        text += section.heading + "\n";
        for (const option_spec &spec : section.options)
            text += option_help(spec);
    }
    return text;
}

std::optional<std::string> get(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    if (it == o.values.end())
        return std::nullopt;
    return it->second.back();
}

std::vector<std::string> get_all(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    return it == o.values.end() ? std::vector<std::string>{} : it->second;
}

int number_option(const options &o, const std::string &name, int low, int high, int fallback)
{
    auto text = get(o, name);
    if (!text)
        return fallback;
    char *end = nullptr;
    long n = strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != 0 || n < low || n > high)
        throw usage_error("--" + name + " '" + *text + "': give a number from " + std::to_string(low) + " to " +
                          std::to_string(high));
    return (int)n;
}

namespace {

// ASCII letters alike in either case: the choices' words are ASCII.
bool same_word(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// A word is taken in any letter case ("asinvoker", "Console"); what is
// written is the value, so the image spells it as the table does.
int choice_option(const options &o, const std::string &name, int fallback)
{
    const std::optional<std::string> given = get(o, name);
    if (!given)
        return fallback;
    std::string words;
    for (const option_choice &c : known_option(name).choices) {
        if (same_word(*given, c.word))
            return c.value;
        words += (words.empty() ? "" : ", ") + c.word;
    }
    throw usage_error("--" + name + " " + shown_name(*given) + ": give one of " + words);
}

std::u16string text_option(const options &o, const std::string &name, const char *fallback)
{
    std::string text = get(o, name).value_or(fallback);
    auto units = utf8_to_utf16(text);
    if (!units)
        throw pack_error("--" + name + ": the text is not valid UTF-8");
    return *units;
}

std::string one_input(const options &o, const char *what)
{
    if (o.positional.size() != 1)
        throw usage_error(o.command + " takes one " + what);
    return o.positional[0];
}

std::string output_path(const options &o)
{
    auto out = get(o, "output");
    if (!out || out->empty())
        throw usage_error(o.command + " needs -o FILE");
    return *out;
}
