// mervax-pack: turns an application folder into a single launcher
// executable, writes or embeds payload blocks, and lists what a launcher or
// a block carries. The table of commands, the help text and main(), where
// every failure ends, live here; the options are in options.cpp, the
// commands in pack_commands.cpp and list_command.cpp. A launcher is the
// prebuilt launcher that this packer carries, completed with the block and
// the settings: no tool is run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <zstd.h>

#include "tools/pack/cli/list_command.h"
#include "tools/pack/cli/options.h"
#include "tools/pack/cli/pack_commands.h"
#include "tools/pack/folder/path_spec_check.h"
#include "tools/pack/host/host_files.h"

#ifndef MERVAX_PACK_VERSION
#define MERVAX_PACK_VERSION "0"
#endif

namespace {

// A command: its name, what --help shows of it and the function that runs it.
struct command_spec {
    const char *name;
    command_bit bit;
    const char *arguments; // as the usage shows them after the name
    const char *summary;
    int (*run)(const options &);
};

const command_spec commands[] = {
    {"build", for_build, "APP_DIR -o OUT.exe [options]", "pack a folder into a launcher", command_build},
    {"block", for_block, "APP_DIR -o BLOCK.bin [options]", "write the payload block alone", command_block},
    {"embed", for_embed, "BLOCK.bin -o OUT.exe [options]", "make a launcher around a block as it is", command_embed},
    {"list", for_list, "FILE [--json]", "show what a launcher or block carries", command_list},
};

const command_spec *find_command(const std::string &name)
{
    for (const command_spec &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The usage: a line per command, with its summary from column 52, then
// the options from their table.
std::string usage()
{
    std::string text = "usage:\n";
    for (const command_spec &c : commands) {
        std::string line = std::string("  mervax-pack ") + c.name + " " + c.arguments;
        line.resize(std::max<size_t>(line.size() + 1, 51), ' ');
        text += line + c.summary + "\n";
    }
    return text + "  mervax-pack --help | --version\n\n" + options_usage();
}

// The help text with the keys a target spec may use, from the one list the
// launcher expands, and the ones it may not.
std::string help_text()
{
    return usage() + target_spec_keys_help();
}

// --help or -h anywhere, or help as the command, asks for the help text
// whatever else the line says; --version as the command for the version.
bool asks_for_help(int argc, char **argv)
{
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help")
        return true;
    if (first == "--version")
        return false;
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

int run(int argc, char **argv)
{
    if (argc < 2)
        throw usage_error("no command given");
    if (asks_for_help(argc, argv)) {
        fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("mervax-pack %s (zstd %s)\n", MERVAX_PACK_VERSION, ZSTD_versionString());
        return 0;
    }
    install_cleanup_handlers();
    const command_spec *command = find_command(argv[1]);
    const options o = parse_command_line(argc, argv, command ? command->bit : for_no_command);
    if (!command)
        throw usage_error("unknown command '" + o.command + "'");
    return command->run(o);
}

} // namespace

// Every failure ends here as one line on standard error: a usage error
// with exit status 2, any other with 1.
int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return dynamic_cast<const usage_error *>(&e) ? 2 : 1;
    }
}
