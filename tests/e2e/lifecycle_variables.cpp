// The run variables that the application sees, and the role decision for
// instances started with MERVAX_ONEFILE_PARENT in their environment by
// anyone but the parent itself: each starts a run of its own.
#include <regex>

#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_support.h"

namespace {

namespace fs = support::fs;

const char *const run_variables[] = {
    "MERVAX_ONEFILE_DIRECTORY", "MERVAX_ORIGINAL_ARGV0", "MERVAX_ONEFILE_PARENT",
    "MERVAX_ONEFILE_TIME_US",   "MERVAX_ONEFILE_RANDOM", "MERVAX_ONEFILE_START",
};

std::vector<std::string> print_run_variables()
{
    std::vector<std::string> args;
    for (const char *name : run_variables)
        args.insert(args.end(), {"--print-env", name});
    args.push_back("--print-library");
    return args;
}

std::optional<std::string> env_value(std::string_view out, std::string_view name)
{
    return support::probe_value(out, "env[" + std::string(name) + "]");
}

} // namespace

// A parent started with stale run variables in its environment: it replaces
// or removes every one of them before the application sees them.
TEST(LifecycleVariables, ApplicationSeesTheRunsVariables)
{
    support::TestFolder folder;
    // A folder name without a short form of its own would hide whether the
    // directory is shortened.
    fs::create_directories(folder / "Launcher Folder With Long Name");
    fs::path exe = support::pack_build(folder.probe_app(), folder / "Launcher Folder With Long Name" / "app.exe", {"-q"});
    const std::string launcher_folder = support::windows_path(exe.parent_path());
    const std::string short_folder = lifecycle::short_path(folder, launcher_folder);
    ASSERT_NE(short_folder, launcher_folder) << "this Wine gives the folder no short name";

    support::RunOptions options;
    options.command_line = "\"typed argv0\"";
    for (const auto &arg : print_run_variables())
        options.command_line->append(" " + support::quote_argument(arg));
    for (const char *name : run_variables)
        options.env.push_back({name, "stale"});
    options.env.push_back({"MERVAX_ONEFILE_RANDOM", "AAAAAAAAAAA"});
    options.env.push_back({"MERVAX_ONEFILE_TIME_US", "999999"});
    support::RunResult run = folder.run(exe, options);
    ASSERT_EQ(run.exit_code, 0u) << run.describe();

    EXPECT_EQ(env_value(run.out, "MERVAX_ONEFILE_DIRECTORY"), short_folder);
    EXPECT_EQ(env_value(run.out, "MERVAX_ORIGINAL_ARGV0"), "typed argv0");
    EXPECT_EQ(env_value(run.out, "MERVAX_ONEFILE_PARENT"), std::to_string(run.pid));
    EXPECT_NE(run.out.find("env[MERVAX_ONEFILE_START] unset"), std::string::npos) << run.out;
    std::string time_us = env_value(run.out, "MERVAX_ONEFILE_TIME_US").value_or("");
    std::string token = env_value(run.out, "MERVAX_ONEFILE_RANDOM").value_or("");
    EXPECT_TRUE(std::regex_match(time_us, std::regex("[0-9]{6}"))) << time_us;
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{11}"))) << token;
    EXPECT_NE(token, "AAAAAAAAAAA");
    // The child found its folder through the same three variables.
    EXPECT_EQ(support::probe_value(run.out, "library"), support::windows_path(folder.temp()) + "\\onefile_" +
                                                        std::to_string(run.pid) + "_" + time_us + "_" + token +
                                                        "\\probe.dll");
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}

// Launchers started from inside a running application, which inherit its
// run variables: MERVAX_ONEFILE_PARENT as inherited or set for the case.
// Even the inherited value, which names the outer parent, alive and running
// the same executable file, makes no child: that parent did not start the
// new instance (the outer child did), so it starts a run of its own, with
// its own id, a fresh token and a new folder, as every other case does.
TEST(LifecycleVariables, RoleDecision)
{
    support::TestFolder folder;
    fs::path exe = lifecycle::pack_lifecycle(folder, "app.exe");
    fs::path other = support::pack_build(folder.probe_app({}, "other-app"), folder / "other.exe", {"-q"});
    fs::path copy = folder / "copy" / "app.exe";
    fs::create_directories(copy.parent_path());
    fs::copy_file(exe, copy);

    const struct {
        const char *name;
        fs::path launcher;
        const char *parent; // see lifecycle.dll's --launch
    } cases[] = {
        {"same launcher, inherited", exe, "(keep)"},
        {"same launcher, plus sign", exe, "+{parent}"},
        {"absent", exe, "(unset)"},
        {"empty", exe, ""},
        {"trailing characters", exe, "{parent}x"},
        {"trailing blank", exe, "{parent} "},
        {"beyond 32 bits, same low bits", exe, "{parent+2^32}"},
        {"out of range", exe, "99999999999999999999"},
        {"ended process of the same executable", exe, "{ended}"},
        {"live process of another executable", exe, "{other}"},
        {"copy of the launcher at another path", copy, "(keep)"},
        {"another launcher", other, "(keep)"},
    };
    const std::string tail = "--print-env MERVAX_ONEFILE_PARENT --print-env MERVAX_ONEFILE_RANDOM --print-library "
                             "--exit 0x7654321";
    std::vector<std::string> args{"--tool", support::windows_path(lifecycle::tool_exe())};
    for (const auto &c : cases)
        args.insert(args.end(), {"--launch", c.name, support::windows_path(c.launcher), c.parent, tail});
    // The outer run's own view, after all the launches.
    args.insert(args.end(), {"--print-env", "MERVAX_ONEFILE_PARENT", "--print-env", "MERVAX_ONEFILE_RANDOM",
                             "--print-library", "--list-dir"});
    support::RunResult run = folder.run(exe, {.args = args, .timeout_ms = 120000});
    ASSERT_EQ(run.exit_code, 0u) << run.describe();

    // The outer part of the output: after the last launch's lines.
    std::string outer = run.out.substr(run.out.rfind("launch_exit="));
    const std::string outer_library = support::probe_value(outer, "library").value_or("?");
    const std::string outer_folder = lifecycle::windows_folder(outer_library);
    const std::string outer_token = env_value(outer, "MERVAX_ONEFILE_RANDOM").value_or("?");
    ASSERT_EQ(env_value(outer, "MERVAX_ONEFILE_PARENT"), std::to_string(run.pid)) << run.out;
    // No nested run touches the folder that the outer run's child runs from.
    auto listing = support::probe_listing(outer);
    EXPECT_TRUE(listing.count("probe.dll") && listing.count("lifecycle.dll")) << outer;

    for (const auto &c : cases) {
        std::string section = lifecycle::launch_section(run.out, c.name);
        EXPECT_EQ(support::probe_value(section, "launch_exit"), "0x07654321") << c.name << "\n" << section;
        std::string library = support::probe_value(section, "library").value_or("?");
        std::string parent = env_value(section, "MERVAX_ONEFILE_PARENT").value_or("?");
        std::string token = env_value(section, "MERVAX_ONEFILE_RANDOM").value_or("?");
        EXPECT_NE(parent, std::to_string(run.pid)) << c.name;
        EXPECT_NE(token, outer_token) << c.name;
        EXPECT_NE(lifecycle::windows_folder(library), outer_folder) << c.name;
        EXPECT_TRUE(support::is_target_folder_name(lifecycle::windows_name(lifecycle::windows_folder(library)),
                                                   static_cast<uint32_t>(std::stoul("0" + parent))))
            << c.name << ": " << library;
    }
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}
