// The child's arguments: the parent's command line as the system's splitter
// takes it apart, element 0 replaced by the launcher's module path, rebuilt so
// that the child's C runtime gets the same elements back; and a rebuilt line
// that would pass the system's limit.
#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_support.h"
#include "tests/support/failure_lines.h"

namespace {

namespace fs = support::fs;

std::string repeated(std::string_view piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; i++)
        text += piece;
    return text;
}

} // namespace

// The same for a library and for a program, whose element 0 becomes the
// program's own path in the run folder (which the probe reports first).
TEST(LifecycleArguments, ArriveAsTheSystemSplitsTheParentsCommandLine)
{
    support::TestFolder folder;
    fs::path library_exe = lifecycle::pack_probe(folder, lifecycle::AppKind::library, "app.exe");
    fs::path program_exe = lifecycle::pack_probe(folder, lifecycle::AppKind::program, "program.exe");
    // The probe reports its vector and stops; what follows is the case. The
    // parent's element 0 is not its path, so its replacement shows.
    const std::string head = "typed-name --print-library --print-args --exit 0";
    const struct {
        const char *name;
        std::string tail; // raw command-line text after head
    } cases[] = {
        {"nothing", ""},
        {"empty arguments", R"("" a "" "")"},
        {"blanks inside", R"("two words" "  padded  " " ")"},
        {"tabs", "a\tb\t\t\"tab\there\""},
        {"runs of separators", "a      b \t c   "},
        {"quotes", R"(\"quoted\" say\"hi\" "in \"side\"")"},
        {"backslashes without quotes", R"(a\b c\\d \\server\share\ e\\\\)"},
        {"backslashes before quotes", R"(a\\\"b c\\\\\"d "e\\\"f" \\"g")"},
        {"backslashes at the end of quoted text", R"("ends\\" "ends two\\\\" "C:\Program Files\\")"},
        {"trailing backslash", R"(last\)"},
        {"doubled quotes", R"("a""b" """" x""y)"},
        {"unterminated quote", R"(a "b c)"},
        {"line feed and vertical tab", "\"line\nfeed\" vertical\vtab control\x01" "char"},
        {"non-ASCII", "gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \"emoji \xF0\x9F\x98\x80\" lone\xED\xA0\x80"},
        {"long mixed element", support::quote_argument(repeated("\\\" x\\\t\\", 400))},
    };

    std::vector<std::string> lines;
    for (const auto &c : cases)
        lines.push_back(head + (c.tail.empty() ? "" : " ") + c.tail);
    std::vector<std::vector<std::string>> expected = lifecycle::split_command_lines(folder, lines);

    for (const fs::path &exe : {library_exe, program_exe}) {
        const bool program = exe == program_exe;
        for (size_t i = 0; i < std::size(cases); i++) {
            support::RunResult run = folder.run(exe, {.command_line = lines[i]});
            std::vector<std::string> got = lifecycle::probe_arguments(run.out);
            std::vector<std::string> wanted = expected[i];
            wanted[0] = program ? support::probe_value(run.out, "library").value_or("?") : support::windows_path(exe);
            if (program) {
                EXPECT_EQ(lifecycle::windows_name(wanted[0]), "probe_program.exe") << run.describe();
            }
            EXPECT_EQ(got, wanted) << exe.filename() << ", " << cases[i].name << "\n" << run.describe();
            EXPECT_EQ(run.exit_code, 0u) << exe.filename() << ", " << cases[i].name;
        }
    }
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}

// The rebuilt line holds the module path in place of the parent's short
// element 0, so a parent line within the system's limit can give a child line
// past it. Such a line is never cut and never started: the launch fails as
// the system fails a line too long, and the run's folder goes. The longest
// line the system carries (32766 characters and the NUL) reaches the child
// whole.
TEST(LifecycleArguments, ChildLineOverTheLimitFailsTheLaunch)
{
    support::TestFolder folder;
    fs::path exe = support::pack_build(folder.probe_app(), folder / "app.exe", {"-q"});
    const std::string marker = support::windows_path(folder / "child-ran");
    const std::string module_path = support::quote_argument(support::windows_path(exe));
    // The child's line: module path, " --touch MARKER ", then the padding.
    const std::string child_head = module_path + " --touch " + support::quote_argument(marker) + " ";
    const size_t system_limit = 32767; // characters, the terminating NUL included
    const struct {
        const char *name;
        size_t child_length;
        bool starts;
    } cases[] = {
        {"longest the system carries", system_limit - 1, true},
        {"past the launcher's buffer", system_limit + 1, false},
    };
    for (const auto &c : cases) {
        fs::remove(folder / "child-ran");
        std::string padding(c.child_length - child_head.size(), 'a');
        std::string parent_line = "x --touch " + support::quote_argument(marker) + " " + padding;
        ASSERT_LT(parent_line.size(), system_limit - 1) << "the parent's own line must be valid";
        support::RunResult run = folder.run(exe, {.command_line = parent_line});
        if (c.starts) {
            EXPECT_EQ(run.exit_code, 99u) << c.name << "\n" << run.err; // the probe: unknown command "aaa..."
            EXPECT_TRUE(fs::exists(folder / "child-ran")) << c.name;
            EXPECT_EQ(run.err, "probe: unknown command " + padding + "\n") << c.name;
            EXPECT_TRUE(support::target_folders(folder.temp()).empty()) << c.name;
        } else {
            EXPECT_EQ(run.exit_code, 2u) << c.name << "\n" << run.describe();
            EXPECT_FALSE(fs::exists(folder / "child-ran")) << c.name << ": a child was started";
            EXPECT_EQ(run.out, "") << c.name;
            EXPECT_EQ(run.err, support::os_error_line(support::failure_text(FAILURE_LAUNCH_CHILD), 206)) << c.name;
            EXPECT_TRUE(support::target_folders(folder.temp()).empty()) << c.name;
        }
    }
}
