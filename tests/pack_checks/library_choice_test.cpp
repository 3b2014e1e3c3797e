// The application library's entry check on real and test DLLs, and the
// choice among a folder's top-level DLLs.
#include <gtest/gtest.h>

#include "check_support.h"
#include "tools/pack/folder/library_choice.h"
#include "tiny_pe.h"

namespace {

// Tests the two steps of picking the application library: application_entry_problem judges the
// bytes of one DLL, and choose_application_library picks among names that already carry such a
// verdict. In both, an empty optional stands for usable. image() builds small PE files in memory,
// so that one property can be varied at a time beside the compiled fixture DLLs. The choice test
// needs no DLL at all, only names and problem texts.
std::vector<unsigned char> image(tiny_export::kind_type kind, const char *name = "run_code", uint16_t machine = 0x8664,
                                 bool dll = true)
{
    tiny_pe_spec spec;
    spec.machine = machine;
    spec.dll = dll;
    spec.exports = {{kind, name, "other.run_code"}};
    return make_tiny_pe(spec).bytes;
}

TEST(LibraryEntry, RunCodeMustBeAFunction)
{
    const struct {
        const char *name;
        // The 32-bit and program rows export run_code as code, so only the machine or the DLL flag
        // can be the cause of their refusal.
        std::vector<unsigned char> bytes;
        const char *problem; // nullptr: usable
    } cases[] = {
        {"MinGW function", fixture_dll("pc_app.dll"), nullptr},
        {"MinGW data export", fixture_dll("pc_data_entry.dll"), "run_code is exported as data, not as a function"},
        {"MinGW forwarder", fixture_dll("pc_forward.dll"), "run_code is forwarded to another DLL"},
        {"MinGW without run_code", fixture_dll("PcDep.DLL"), "the DLL exports no run_code"},
        {"function", image(tiny_export::code), nullptr},
        {"data", image(tiny_export::data), "not as a function"},
        {"forwarder", image(tiny_export::forward), "forwarded"},
        {"other name", image(tiny_export::code, "run_code_"), "exports no run_code"},
        {"32-bit", image(tiny_export::code, "run_code", 0x14C), "not a 64-bit x86 Windows DLL"},
        {"a program", image(tiny_export::code, "run_code", 0x8664, false), "not a DLL"},
        {"no PE", {'M', 'Z'}, "no MZ header"},
    };
    for (const auto &c : cases) {
        std::optional<std::string> problem = application_entry_problem(c.bytes);
        if (!c.problem) {
            EXPECT_FALSE(problem) << c.name << ": " << problem.value_or("");
            continue;
        }
        // This must stop the test on an empty optional, because the next line dereferences it.
        ASSERT_TRUE(problem) << c.name;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << c.name << ": " << *problem;
    }
}

TEST(LibraryChoice, OnlyUsableCandidateIsChosen)
{
    // These verdicts are worded as the entry test expects them, and the refusals below quote them
    // word for word after each DLL's name.
    const std::string no_run_code = "the DLL exports no run_code";
    const std::string data = "run_code is exported as data, not as a function";
    const struct {
        const char *name;
        std::vector<library_candidate> candidates;
        const char *chosen;  // nullptr: refused
        const char *refusal; // the whole clause when refused
    } cases[] = {
        {"one usable among others", {{"libgcc_s_seh-1.dll", no_run_code}, {"app.dll", std::nullopt}, {"zlib1.dll", no_run_code}},
         "app.dll", nullptr},
        {"the only DLL", {{"app.dll", std::nullopt}}, "app.dll", nullptr},
        {"none at all", {}, nullptr, "there is no .dll at the top level; name the application library with --library"},
        {"none usable, each with its reason", {{"a.dll", no_run_code}, {"b.dll", data}}, nullptr,
         "no top-level .dll exports run_code as a function ('a.dll': the DLL exports no run_code; 'b.dll': run_code is "
         "exported as data, not as a function); name the application library with --library"},
        {"the only DLL, unusable", {{"app.dll", data}}, nullptr,
         "no top-level .dll exports run_code as a function ('app.dll': run_code is exported as data, not as a "
         "function); name the application library with --library"},
        {"several usable, only those named", {{"a.dll", std::nullopt}, {"b.dll", no_run_code}, {"c.dll", std::nullopt}},
         nullptr, "several top-level .dll files export run_code ('a.dll', 'c.dll'); name the application library with --library"},
    };
    for (const auto &c : cases) {
        // The number of usable candidates decides. One is chosen whatever stands beside it; with
        // none, each candidate is listed with its reason; with several, only the usable ones are
        // listed, so 'a.dll' and 'c.dll' appear and b.dll does not.
        library_choice choice = choose_application_library(c.candidates);
        if (c.chosen) {
            EXPECT_EQ(choice.library, std::optional<std::string>(c.chosen)) << c.name;
            // Just one side of the result is filled: a library with an empty refusal, or a refusal
            // without a library.
            EXPECT_EQ(choice.refusal, "") << c.name;
        } else {
            EXPECT_FALSE(choice.library) << c.name;
            EXPECT_EQ(choice.refusal, c.refusal) << c.name;
        }
    }
}

} // namespace
