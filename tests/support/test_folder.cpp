// A test's folder and the runs that default to it.
#include "tests/support/test_folder.h"

#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/locations.h"

namespace support {

TestFolder::TestFolder()
{
    // This name stays when no test is running, as in an object made outside a test body.
    std::string name = "test";
    if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have a '/' in their names, which would otherwise turn into further
    // folder levels.
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    fs::path base = fs::temp_directory_path() / "mervax-tests";
    fs::create_directories(base);
    std::string pattern = (base / (name.substr(0, 80) + "-XXXXXX")).string();
    // mkdtemp replaces the final XXXXXX in place, so it needs a writable buffer ending in NUL, and
    // the X's must stay last in the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    root_ = buffer.data();
}

TestFolder::~TestFolder()
{
    if (getenv("MERVAX_TEST_KEEP") != nullptr) {
        fprintf(stderr, "kept test folder %s\n", root_.c_str());
        return;
    }
    // A destructor must not throw, so a failed removal is ignored and the folder stays behind.
    std::error_code error;
    fs::remove_all(root_, error);
}

fs::path TestFolder::temp() const
{
    // An existing folder is no error here, so this can be called any number of times.
    fs::create_directories(root_ / "temp");
    return root_ / "temp";
}

fs::path TestFolder::scratch() const
{
    fs::create_directories(root_ / "scratch");
    return root_ / "scratch";
}

fs::path TestFolder::embed_block(std::string_view block, std::string_view name) const
{
    fs::path block_path = scratch() / (std::string(name) + ".block");
    write_file(block_path, block);
    return pack_embed(block_path, root_ / name);
}

fs::path TestFolder::probe_app(const Tree &more, std::string_view dir) const
{
    Tree files = more;
    // Set after copying the given files, so an entry "probe.dll" in more is replaced by the real
    // one.
    files["probe.dll"] = read_file(probe_dll());
    write_tree(root_ / dir, files);
    return root_ / dir;
}

RunResult TestFolder::run(const fs::path &exe, RunOptions options) const
{
    // options is a copy, so the default does not reach the caller's object.
    if (!options.temp)
        options.temp = temp();
    return run_windows(exe, options, scratch());
}

BackgroundRun::BackgroundRun(const TestFolder &folder, const fs::path &exe, RunOptions options)
{
    // exe and options are copied into the thread, but folder and this are only referred to. The
    // future comes from std::async, so destroying it blocks until the run has ended.
    future_ = std::async(std::launch::async, [this, &folder, exe, options] {
        RunResult result = folder.run(exe, options);
        ended_at_ = clock_type::now();
        return result;
    });
}

// get() rethrows what the run threw, and ended_at_ then keeps its initial value. It also empties
// the future, so neither wait() nor finished() may be called afterwards.
RunResult BackgroundRun::wait() { return future_.get(); }

bool BackgroundRun::finished() const
{
    // A zero wait only polls; launch::async rules out a deferred run, which would never become
    // ready here.
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace support
