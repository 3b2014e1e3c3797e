// The process that runs the application has its image in the run folder: in
// library mode the child host that the parent writes there, in program mode
// the packed program itself. What the application sees of that, what its
// loads find whatever is planted beside the launcher, in the current folder
// or on PATH, and who may start the host.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "payload/format.h"
#include "tests/e2e/lifecycle_support.h"
#include "tests/support/failure_lines.h"

namespace {

namespace fs = support::fs;

const std::string helper_name = "helper2.dll";

// The probe's commands as a library or as a program (of the windows
// subsystem, as a library's launcher is), with helper2.dll (carried) at the
// top of the folder, plugin.dll in a folder of its own and a data file, in
// folder/downloads/app.exe.
fs::path pack_planting_probe(const support::TestFolder &folder, lifecycle::AppKind kind)
{
    fs::create_directories(folder / "downloads");
    return lifecycle::pack_probe(folder, kind, "downloads/app.exe", {"--subsystem", "windows"},
                                 {{helper_name, support::read_file(support::fixture_app("helper2_carried"))},
                                  {"plugins/plugin.dll", support::read_file(support::fixture_app("plugin"))},
                                  {"data/a.txt", "a"}});
}

std::string run_folder_of(const support::RunResult &run)
{
    return lifecycle::windows_folder(support::probe_value(run.out, "library").value_or("?"));
}

} // namespace

// What the application sees: its process's image lies in the run folder
// (the host, or the program), while MERVAX_ONEFILE_DIRECTORY names the
// launcher's folder; argv[0] is the launcher's path for a library and the
// program's own for a program.
TEST(LifecycleChildImage, ImageLiesInTheRunFolder)
{
    for (lifecycle::AppKind kind : {lifecycle::AppKind::library, lifecycle::AppKind::program}) {
        SCOPED_TRACE(lifecycle::kind_name(kind));
        support::TestFolder folder;
        fs::path exe = pack_planting_probe(folder, kind);
        support::RunResult run = folder.run(
            exe, {.args = {"--print-library", "--print-module", "--print-args", "--print-env", "MERVAX_ONEFILE_DIRECTORY",
                           "--exit", "0x87654321"}});
        const std::string run_folder = run_folder_of(run);
        EXPECT_TRUE(support::is_target_folder_name(lifecycle::windows_name(run_folder), run.pid)) << run.describe();
        const std::string library = support::probe_value(run.out, "library").value_or("?");
        const std::string module = support::probe_value(run.out, "module").value_or("?");
        if (kind == lifecycle::AppKind::library) {
            EXPECT_EQ(module, run_folder + "\\" RUN_HOST_NAME) << run.describe();
            EXPECT_EQ(support::probe_value(run.out, "argv[0]"), support::windows_path(exe)) << run.describe();
        } else {
            EXPECT_EQ(module, library) << run.describe();
            EXPECT_EQ(library, run_folder + "\\probe_program.exe") << run.describe();
            EXPECT_EQ(support::probe_value(run.out, "argv[0]"), library) << run.describe();
        }
        EXPECT_EQ(support::probe_value(run.out, "env[MERVAX_ONEFILE_DIRECTORY]"),
                  lifecycle::short_path(folder, support::windows_path(folder / "downloads")))
            << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.exit_code, 0x87654321u) << run.describe();
        EXPECT_TRUE(support::target_folders(folder.temp()).empty());
    }
}

// Every load flag that reaches the application's folder or the default
// search, against a copy of each name planted beside the launcher, in the
// current folder and on PATH at once: each row gets the carried copy (or
// nothing), never a plant, and a system DLL that the payload does not carry
// comes from the system folder. The plant says so on attach.
TEST(LifecycleChildImage, LoadFlagsAgainstPlantsGetTheCarriedCopy)
{
    struct Expectation {
        std::string run_folder, system_folder;
    };
    auto carried = [](const Expectation &e) { return lifecycle::carried_helper_load(e.run_folder, helper_name); };
    const struct {
        const char *name;
        std::string load; // NAME for --load-library-ex, {dir} for the run folder
        const char *flags;
        std::function<std::string(const Expectation &)> out;
    } cases[] = {
        {"bare name, no flags", helper_name, "0", carried},
        {"bare name, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS", helper_name, "0x1000", carried},
        {"bare name, LOAD_LIBRARY_SEARCH_APPLICATION_DIR", helper_name, "0x200", carried},
        {"full path, LOAD_WITH_ALTERED_SEARCH_PATH", "{dir}\\" + helper_name, "0x8", carried},
        {"plugin by full path, DEFAULT_DIRS | DLL_LOAD_DIR: its import", "{dir}\\plugins\\plugin.dll", "0x1100",
         [](const Expectation &e) { return lifecycle::carried_helper_load(e.run_folder, "plugins\\plugin.dll"); }},
        {"system DLL not carried, no flags", "version.dll", "0",
         [](const Expectation &e) { return "loaded=" + e.system_folder + "\\version.dll\n"; }},
        {"system DLL not carried, DEFAULT_DIRS", "version.dll", "0x1000",
         [](const Expectation &e) { return "loaded=" + e.system_folder + "\\version.dll\n"; }},
    };
    const std::string planted = support::read_file(support::fixture_app("helper2_planted"));
    for (lifecycle::AppKind kind : {lifecycle::AppKind::library, lifecycle::AppKind::program}) {
        support::TestFolder folder;
        fs::path exe = pack_planting_probe(folder, kind);
        const fs::path current = folder / "current", on_path = folder / "on-path";
        for (const fs::path &place : {exe.parent_path(), current, on_path})
            support::write_tree(place, {{helper_name, planted}, {"version.dll", planted}});
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(lifecycle::kind_name(kind)) + ", " + c.name);
            support::RunResult run = folder.run(
                exe, {.args = {"--print-library", "--load-library-ex", c.load, c.flags, "--exit", "0x12345678"},
                      .env = {{"PATH", support::windows_path(on_path) + ";C:\\windows\\system32;C:\\windows"}},
                      .cwd = current});
            Expectation expected{run_folder_of(run), "C:\\windows\\system32"};
            std::string library = support::probe_value(run.out, "library").value_or("?");
            EXPECT_EQ(run.out, "library=" + library + "\n" + c.out(expected)) << run.describe();
            EXPECT_EQ(run.out.find("PLANTED"), std::string::npos) << run.describe();
            EXPECT_EQ(run.err, "") << run.describe();
            EXPECT_EQ(run.exit_code, 0x12345678u) << run.describe();
        }
        EXPECT_TRUE(support::target_folders(folder.temp()).empty());
    }
}

// The host runs the application only for the parent that wrote it, or for
// the application itself. Started by anything else (the host as the build
// made it, with no parent's record; the live run's own host, started from
// outside while the run waits), it runs nothing and says why.
TEST(LifecycleChildHost, StartedByAnotherProcessIsRefused)
{
    support::TestFolder folder;
    fs::path exe = pack_planting_probe(folder, lifecycle::AppKind::library);
    lifecycle::HeldRun run(folder, exe, {"--exit", "5"});
    ASSERT_TRUE(run.wait_until_running());
    std::vector<fs::path> running = support::target_folders(folder.temp());
    ASSERT_EQ(running.size(), 1u);

    const std::string refusal = support::failure_line(FAILURE_HOST_NOT_FROM_PARENT, support::line_end);
    const struct {
        const char *name;
        fs::path host;
    } cases[] = {
        {"the host as the build made it", support::windows_build_root() / "launcher" / "mervax-child-host.exe"},
        {"the live run's host, started from outside", running[0] / RUN_HOST_NAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fs::exists(c.host));
        const fs::path touched = folder / "host-ran";
        support::RunResult refused = folder.run(c.host, {.args = {"--touch", support::windows_path(touched)}});
        EXPECT_EQ(refused.out, refusal) << refused.describe();
        EXPECT_EQ(refused.err, "") << refused.describe();
        EXPECT_EQ(refused.exit_code, FAILURE_EXIT_CODE) << refused.describe();
        EXPECT_FALSE(fs::exists(touched)) << "the host ran the application";
    }

    support::RunResult result = run.release();
    EXPECT_EQ(result.exit_code, 5u) << result.describe();
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}

// An application that starts its own module again (a runtime's worker, as
// multiprocessing does) gets another instance of itself in the same folder,
// with the arguments it gave.
TEST(LifecycleChildHost, StartedAgainByTheApplicationRunsInTheSameFolder)
{
    support::TestFolder folder;
    fs::path exe = pack_planting_probe(folder, lifecycle::AppKind::library);
    support::RunResult run = folder.run(
        exe, {.args = {"--print-library", "--spawn", "\"{module}\" --print-library --print-module --exit 0x3C0FFEE",
                       "--exit", "9"}});
    std::vector<std::string> libraries;
    for (size_t at = run.out.find("library="); at != std::string::npos; at = run.out.find("library=", at + 1))
        libraries.push_back(run.out.substr(at, run.out.find('\n', at) - at));
    ASSERT_EQ(libraries.size(), 2u) << run.describe();
    EXPECT_EQ(libraries[0], libraries[1]) << "the second instance ran from another folder";
    EXPECT_EQ(support::probe_value(run.out, "module"), run_folder_of(run) + "\\" RUN_HOST_NAME) << run.describe();
    EXPECT_NE(run.out.find("spawn_exit=0x03c0ffee"), std::string::npos) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(run.exit_code, 9u) << run.describe();
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}
