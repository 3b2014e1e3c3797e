// A run's folder that someone made before the run: the parent refuses any
// name that exists already, whatever holds it (a folder with libraries
// planted in it, a file, a link), with "Error, target directory '...'
// already exists." on standard error and exit code 2, and writes, loads and removes
// nothing there. The launchers here have the fixed target spec
// {TEMP}\fixed_{PRODUCT}, so the test knows the name beforehand; the
// standard target spec's name cannot be foreseen from outside (the Windows-side
// stress tests plant at it by giving the run variables themselves).
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/reliability_common.h"
#include "tests/support/failure_lines.h"

namespace {

namespace fs = support::fs;
using support::RunResult;
using support::TestFolder;

const char fixed_spec[] = "{TEMP}\\fixed_{PRODUCT}";
const char product[] = "Reliability";
const char target_name[] = "fixed_Reliability";
std::string refusal(const fs::path &target)
{
    return support::quoted_failure_line(FAILURE_TARGET_EXISTS, support::windows_path(target), support::line_end);
}

fs::path pack_fixed(const TestFolder &folder, const fs::path &app, const std::string &name)
{
    return support::pack_build(app, folder / name,
                           {"--library", "reliability_app.dll", "--target-spec", fixed_spec, "--product", product});
}

support::RunOptions loading_run(const fs::path &marker)
{
    return {.args = {"--print-library", "--load-beside", "extra.dll", "--exit", "7"},
            .env = {{"MERVAX_PLANT_MARKER", support::windows_path(marker)}}};
}

// What a name holds, byte for byte and with its folders' times: a change
// made and undone during the run still shows.
std::string snapshot(const fs::path &path)
{
    std::ostringstream text;
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (!fs::exists(status)) {
        text << "absent\n";
    } else if (fs::is_symlink(status)) {
        text << "link to " << fs::read_symlink(path) << "\n";
    }
    if (fs::is_regular_file(path, error)) {
        text << "file " << support::fnv1a(support::read_file(path)) << "\n";
    } else if (fs::is_directory(path, error)) {
        text << "folder " << fs::last_write_time(path).time_since_epoch().count() << "\n";
        for (const auto &name : support::list_folder(path)) {
            fs::path item = path / name;
            text << name << " ";
            if (fs::is_directory(item))
                text << fs::last_write_time(item).time_since_epoch().count();
            else
                text << support::fnv1a(support::read_file(item));
            text << "\n";
        }
    }
    return text.str();
}

// The control: with nothing in the way the run uses exactly that name, and
// a planted library, once loaded, writes its marker.
TEST(ReliabilityTarget, FixedSpecNamesTheFolderAndALoadedLibraryLeavesItsMarker)
{
    TestFolder folder;
    fs::path app = reliability::reliability_app(folder, {{"extra.dll", support::read_file(reliability::plant_dll())}});
    fs::path exe = pack_fixed(folder, app, "app.exe");
    fs::path marker = folder / "marker.txt";

    RunResult run = folder.run(exe, loading_run(marker));
    EXPECT_EQ(run.exit_code, 7u) << run.describe();
    EXPECT_EQ(support::probe_value(run.out, "library"),
              support::windows_path(folder.temp()) + "\\" + target_name + "\\reliability_app.dll")
        << run.describe();
    EXPECT_EQ(support::probe_value(run.out, "loaded"), "1") << run.describe();
    EXPECT_TRUE(fs::exists(marker)) << "the planted library's marker is how the other tests see a load";
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

enum class planted { empty_folder, folder_with_libraries, file, link_to_folder, link_to_file, dangling_link };

struct planted_case {
    const char *name;
    planted kind;
};

class ReliabilityTargetPlanted : public ::testing::TestWithParam<planted_case> {};

TEST_P(ReliabilityTargetPlanted, IsRefusedAndLeftAsItWas)
{
    const planted_case &c = GetParam();
    TestFolder folder;
    fs::path exe = pack_fixed(folder, reliability::reliability_app(folder), "app.exe");
    const std::string plant = support::read_file(reliability::plant_dll());
    fs::path target = folder.temp() / target_name;
    fs::path outside = folder / "outside";
    support::write_tree(outside, {{"keep.txt", "outside the run"}, {"extra.dll", plant}});

    switch (c.kind) {
    case planted::empty_folder:
        fs::create_directories(target);
        break;
    case planted::folder_with_libraries:
        // The application library's name and a library the application
        // loads from its own folder.
        support::write_tree(target, {{"reliability_app.dll", plant}, {"extra.dll", plant}, {"sub/data.txt", "data"}});
        break;
    case planted::file:
        support::write_file(target, "planted");
        break;
    case planted::link_to_folder:
        fs::create_directory_symlink(outside, target);
        break;
    case planted::link_to_file:
        fs::create_symlink(outside / "keep.txt", target);
        break;
    case planted::dangling_link:
        fs::create_directory_symlink(folder / "nowhere", target);
        break;
    }
    const std::string target_before = snapshot(target), outside_before = snapshot(outside);
    fs::path marker = folder / "marker.txt";

    RunResult run = folder.run(exe, loading_run(marker));
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(run.err, refusal(target)) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_FALSE(fs::exists(marker)) << "a planted library was loaded by " << support::read_file(marker);
    EXPECT_EQ(snapshot(target), target_before) << "the planted name changed";
    EXPECT_EQ(snapshot(outside), outside_before) << "something was written or removed through the link";
    std::vector<std::string> temp_entries;
    for (const auto &entry : fs::directory_iterator(folder.temp()))
        temp_entries.push_back(entry.path().filename().string());
    EXPECT_EQ(temp_entries, std::vector<std::string>{target_name}) << support::describe_folder(folder.temp());
}

const planted_case planted_cases[] = {
    {"EmptyFolder", planted::empty_folder},
    {"FolderWithPlantedLibraries", planted::folder_with_libraries},
    {"File", planted::file},
    {"LinkToAFolder", planted::link_to_folder},
    {"LinkToAFile", planted::link_to_file},
    {"DanglingLink", planted::dangling_link},
};

INSTANTIATE_TEST_SUITE_P(Names, ReliabilityTargetPlanted, ::testing::ValuesIn(planted_cases),
                         [](const auto &instance) { return std::string(instance.param.name); });

} // namespace
