// The system libraries each role loads: neither the parent nor the child
// loads the shell library or a GUI library, whose start-up costs more than
// the rest of a small run, and the parent takes its token and security calls
// without advapi32 (and the C runtime that Wine's advapi32 brings with it).
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_support.h"

// Folders nested below the run folder, as most applications carry them, make
// the extraction climb in its own fresh folder, where the profile folder
// cannot be: that costs no look-up of it.
TEST(LifecycleLibraries, NeitherRoleLoadsTheShellOrAGuiLibrary)
{
    support::TestFolder folder;
    support::fs::path exe = support::pack_build(
        folder.probe_app({{"data/a.txt", "a"}, {"data/deeper/still/b.txt", "b"}, {"top.txt", "t"}}),
        folder / "app.exe", {"-q"});
    support::RunResult run = folder.run(exe, {.args = {"--print-modules"}});
    ASSERT_EQ(run.exit_code, 0u) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();

    const std::vector<std::string> child_list = support::probe_raw_values(run.out, "module");
    const std::vector<std::string> parent_list = support::probe_raw_values(run.out, "parent_module");
    const std::set<std::string> child(child_list.begin(), child_list.end());
    const std::set<std::string> parent(parent_list.begin(), parent_list.end());
    ASSERT_TRUE(child.count("kernel32.dll")) << run.describe();
    ASSERT_TRUE(parent.count("kernel32.dll")) << run.describe();
    for (const char *gui : {"shell32.dll", "user32.dll", "gdi32.dll", "ole32.dll", "combase.dll", "imm32.dll",
                            "shlwapi.dll", "rpcrt4.dll"}) {
        EXPECT_FALSE(parent.count(gui)) << "the parent loaded " << gui;
        EXPECT_FALSE(child.count(gui)) << "the child loaded " << gui;
    }
    // The fixture itself imports advapi32, so only the parent tells.
    for (const char *security : {"advapi32.dll", "sechost.dll", "ucrtbase.dll"})
        EXPECT_FALSE(parent.count(security)) << "the parent loaded " << security;
}
