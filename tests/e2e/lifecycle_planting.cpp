// What a hostile user can put where an elevated launcher looks: a library
// beside the launcher (typically a downloads folder), in the current folder
// or on PATH, which the application's own loads by bare name must never
// take for the one the payload carried; and the run variables of a fresh
// start, which name some process as the parent and point TEMP and the run
// token at a folder made to look like a run's, which must never make the
// launcher take the child role and run what that folder holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/e2e/lifecycle_support.h"

namespace {

namespace fs = support::fs;

const std::string helper_name = "helper2.dll";

std::string carried_helper() { return support::read_file(support::fixture_app("helper2_carried")); }
std::string planted_helper() { return support::read_file(support::fixture_app("helper2_planted")); }

// What a run's standard output says after its library= line: the run folder's
// part of the application library's path.
std::string run_folder_of(const support::RunResult &run)
{
    return lifecycle::windows_folder(support::probe_value(run.out, "library").value_or("?"));
}

} // namespace

// The application loads helper2.dll by its bare name, with LoadLibraryW or
// through a delay-loaded import; the payload carries it at its top level and
// a different copy is planted somewhere the system's standard search would
// look. The carried copy loads and the planted one never does (it would say
// so on attach). A full path still loads what it names.
TEST(LifecyclePlanting, ApplicationLoadsByBareNameFindTheCarriedCopy)
{
    enum class Plant { beside_launcher, current_folder, path_variable };
    struct Expectation {
        std::string run_folder, plant_folder;
    };
    auto carried_by_load_library = [](const Expectation &e) {
        return lifecycle::carried_helper_load(e.run_folder, helper_name);
    };
    const struct {
        const char *name;
        const char *fixture; // the application library, FIXTURE.dll
        Plant plant;
        std::vector<std::string> args; // after --print-library
        std::function<std::string(const Expectation &)> out; // after the library= line
    } cases[] = {
        {"LoadLibraryW, planted beside the launcher", "probe", Plant::beside_launcher,
         {"--load-library", helper_name}, carried_by_load_library},
        {"LoadLibraryW, planted in the current folder", "probe", Plant::current_folder,
         {"--load-library", helper_name}, carried_by_load_library},
        {"LoadLibraryW, planted on PATH", "probe", Plant::path_variable, {"--load-library", helper_name},
         carried_by_load_library},
        {"delay-loaded import, planted beside the launcher", "delayed", Plant::beside_launcher,
         {"--call-delayed"},
         [](const Expectation &e) {
             return "attached=carried\ndelayed=carried\ndelayed_from=" + e.run_folder + "\\" + helper_name + "\n";
         }},
        {"full path of the planted copy", "probe", Plant::beside_launcher, {"--load-library", "{plant}"},
         [](const Expectation &e) {
             return "attached=PLANTED\nloaded=" + e.plant_folder + "\\" + helper_name + "\nmarker=PLANTED\n";
         }},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder folder;
        const std::string library = std::string(c.fixture) + ".dll";
        fs::path app = folder / "app";
        support::write_tree(app, {{library, support::read_file(support::fixture_app(c.fixture))},
                                  {helper_name, carried_helper()}});
        fs::create_directories(folder / "downloads");
        fs::path exe = support::pack_build(app, folder / "downloads" / "app.exe", {"--library", library, "-q"});

        fs::path plant_folder = c.plant == Plant::beside_launcher ? exe.parent_path() : folder / "plant";
        support::write_file(plant_folder / helper_name, planted_helper());
        Expectation expected{"", support::windows_path(plant_folder)};

        support::RunOptions options;
        options.args = {"--print-library"};
        for (const auto &arg : c.args)
            options.args.push_back(arg == "{plant}" ? expected.plant_folder + "\\" + helper_name : arg);
        options.args.insert(options.args.end(), {"--exit", "0x12345678"});
        if (c.plant == Plant::current_folder)
            options.cwd = plant_folder;
        if (c.plant == Plant::path_variable)
            options.env.push_back({"PATH", expected.plant_folder});
        support::RunResult run = folder.run(exe, options);

        expected.run_folder = run_folder_of(run);
        EXPECT_TRUE(support::is_target_folder_name(lifecycle::windows_name(expected.run_folder), run.pid))
            << run.describe();
        std::string library_line = "library=" + expected.run_folder + "\\" + library + "\n";
        EXPECT_EQ(run.out, library_line + c.out(expected)) << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.exit_code, 0x12345678u) << run.describe();
        EXPECT_TRUE(support::target_folders(folder.temp()).empty());
    }
}

// A fresh start whose caller set MERVAX_ONEFILE_PARENT, with TEMP and the run
// token variables pointing at a folder the caller made: onefile_<id>_<time>_
// <token> for the id of a running instance of the same launcher, holding a
// planted application library (helper2_planted.dll as probe.dll), which is
// where the child role would look. The caller did not start a child of that
// instance, so whatever the value, the launcher runs as a parent: it
// extracts into a folder of its own id, runs its own application, ends with
// its exit code, and never loads the plant. The values that are no plain
// decimal id end the same way, never with the abnormal end. (The launcher's
// own id, which a caller cannot know in advance, is the unit tests'.)
TEST(LifecyclePlanting, NamedParentThatDidNotStartTheLauncher)
{
    support::TestFolder folder;
    fs::path exe = support::pack_build(folder.probe_app(), folder / "app.exe", {"-q"});

    // The running instance: its parent's id is in its run folder's name.
    lifecycle::HeldRun instance(folder, exe);
    ASSERT_TRUE(instance.wait_until_running());
    std::vector<fs::path> running = support::target_folders(folder.temp());
    ASSERT_EQ(running.size(), 1u);
    const std::string running_name = running[0].filename().string();
    const std::string id = running_name.substr(8, running_name.find('_', 8) - 8); // after "onefile_"
    ASSERT_TRUE(support::is_target_folder_name(running_name, static_cast<uint32_t>(std::stoul(id))));
    char hex_id[16];
    snprintf(hex_id, sizeof hex_id, "0x%lx", std::stoul(id));
    const std::string beyond_32_bits = std::to_string(std::stoull(id) + (1ull << 32));

    const struct {
        const char *name;
        std::string value;
    } cases[] = {
        {"running instance of the same launcher", id},
        {"plus sign", "+" + id},
        {"leading blank", " " + id},
        {"trailing blank", id + " "},
        {"hexadecimal", hex_id},
        {"empty", ""},
        {"beyond 32 bits, same low bits", beyond_32_bits},
        {"huge", "99999999999999999999999999999999"},
    };
    const std::string time_us = "123456", token = "AAAAAAAAAAA";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path temp = folder / ("planted-temp-" + std::to_string(&c - cases));
        fs::path plant = temp / ("onefile_" + id + "_" + time_us + "_" + token);
        support::write_file(plant / "probe.dll", planted_helper());

        support::RunResult run =
            folder.run(exe, {.args = {"--print-library", "--out", "own application", "--exit", "0x7654321"},
                             .env = {{"MERVAX_ONEFILE_PARENT", c.value},
                                     {"MERVAX_ONEFILE_TIME_US", time_us},
                                     {"MERVAX_ONEFILE_RANDOM", token}},
                             .temp = temp});

        std::string run_folder = run_folder_of(run);
        EXPECT_EQ(lifecycle::windows_folder(run_folder), support::windows_path(temp)) << run.describe();
        EXPECT_TRUE(support::is_target_folder_name(lifecycle::windows_name(run_folder), run.pid)) << run.describe();
        EXPECT_EQ(run.out, "library=" + run_folder + "\\probe.dll\nown application\n") << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.exit_code, 0x7654321u) << run.describe();
        // Its own folder is gone; the planted one, no run's, is left as it was.
        const std::string plant_name = plant.filename().string();
        EXPECT_EQ(support::list_folder(temp), (std::vector<std::string>{plant_name + "/", plant_name + "/probe.dll"}));
        EXPECT_EQ(support::read_file(plant / "probe.dll"), planted_helper());
    }

    support::RunResult first = instance.release();
    EXPECT_EQ(first.out, "waited=1\n") << first.describe();
    EXPECT_EQ(first.exit_code, 0u) << first.describe();
}
