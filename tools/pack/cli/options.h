// The packer's options: one table of every option (its names, what it
// takes, the commands it applies to, its help), from which come both the
// parser and the options part of --help, and the readers of what was given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/pack/host/pack_error.h"

// A command line that does not say what to do: exit status 2, where every
// other failure gives 1.
struct usage_error : pack_error {
    explicit usage_error(const std::string &message) : pack_error(message + " (see mervax-pack --help)") {}
};

// The commands, as bits of the set an option applies to. A word that names
// no command is none of them: only an option of every command passes it, and
// the command's own refusal follows the parse.
enum command_bit : unsigned {
    for_no_command = 0,
    for_build = 1,
    for_block = 2,
    for_embed = 4,
    for_list = 8,
};

// What the command line said: the command, its positional arguments and
// every option's values by the option's long name (a flag holds one empty
// value per use).
struct options {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;

    bool given(const std::string &name) const { return values.count(name) != 0; }
    bool quiet() const { return given("quiet"); }
};

// The command line after the command word (argv[1], which command_bit
// stands for); usage_error for an option it does not take.
options parse_command_line(int argc, char **argv, unsigned command);

// The options part of --help, section by section as the table has them.
std::string options_usage();

// The last value of an option, or nothing; every value of a repeatable one.
std::optional<std::string> get(const options &o, const std::string &name);
std::vector<std::string> get_all(const options &o, const std::string &name);

// A whole number from low to high, or fallback when it is not given.
int number_option(const options &o, const std::string &name, int low, int high, int fallback);

// The value of a choice option (the table's words), or fallback.
int choice_option(const options &o, const std::string &name, int fallback);

// A text option as UTF-16, which the launcher's texts are.
std::u16string text_option(const options &o, const std::string &name, const char *fallback);

// The command's one positional argument, and its -o FILE.
std::string one_input(const options &o, const char *what);
std::string output_path(const options &o);
