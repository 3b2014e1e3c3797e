// The host file rules in a scratch folder: outputs that are inputs by
// another name or a hard link, outputs that are no regular file, bounded
// reads that never wait on a FIFO, and writes that replace by rename.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "check_support.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/host/pack_error.h"

namespace {

// Runs the output check, the bounded read and the replacing write against real files, links, FIFOs
// and device nodes, in a scratch folder that each test makes for itself. error_of turns a thrown
// pack_error into its text and gives an empty string for success, so refusals and acceptances are
// both compared as strings. Several tests look at the files again after a refusal, to show that it
// came before any change.
std::string error_of(const std::function<void()> &action)
{
    try {
        // Only pack_error is caught below. Another exception passes through and fails the test,
        // rather than being taken for a refusal.
        action();
    } catch (const pack_error &e) {
        return e.what();
    }
    return "";
}

// Pairs the name that messages show with the identity of the file at path. Call it once the file
// is written, since the identity is read here and not when the output is checked.
input_file input(const std::string &shown, const std::string &path)
{
    return {shown, file_status_of(path, true).identity};
}

TEST(HostFiles, OutputThatIsAnInputIsRefused)
{
    scratch_folder dir;
    mkdir((dir / "app").c_str(), 0755);
    write_bytes(dir / "app/app.dll", {1, 2, 3});
    write_bytes(dir / "app/data.bin", {4});
    // A hard link is the same inode under an unrelated path. Resolving the path would not reveal
    // it; comparing identities does.
    ASSERT_EQ(link((dir / "app/data.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    // A relative link target is resolved from the folder that holds the link, so alias leads to
    // app wherever the scratch folder lies.
    ASSERT_EQ(symlink("app", (dir / "alias").c_str()), 0);
    const std::vector<input_file> inputs = {input("'app.dll'", dir / "app/app.dll"),
                                            input("'data.bin'", dir / "app/data.bin")};
    const struct {
        const char *name;
        std::string output;
        const char *message; // nullptr: accepted
    } cases[] = {
        {"the same name", dir / "app/app.dll", "it is the input 'app.dll'"},
        {"another spelling", dir / "app/./../app/app.dll", "it is the input 'app.dll'"},
        {"through a linked folder", dir / "alias/app.dll", "it is the input 'app.dll'"},
        {"a hard link", dir / "hard.bin", "it is the input 'data.bin'"},
        {"a new file", dir / "out.exe", nullptr},
    };
    for (const auto &c : cases) {
        std::string error = error_of([&] { check_output_path(c.output, inputs); });
        // out.exe does not exist yet, and a missing output has to be accepted or no first run
        // could write one.
        if (!c.message) {
            EXPECT_EQ(error, "") << c.name;
            continue;
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // The message must hold the output as it was passed in, "app/./../app/app.dll" included,
        // not a resolved form of it.
        EXPECT_NE(error.find(c.output), std::string::npos) << c.name << ": " << error;
    }
    // What was refused is untouched.
    EXPECT_EQ(read_bytes(dir / "app/app.dll"), (std::vector<unsigned char>{1, 2, 3}));
}

TEST(HostFiles, OutputThatIsNoRegularFileIsRefused)
{
    scratch_folder dir;
    write_bytes(dir / "old.exe", {9});
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("old.exe", (dir / "link.exe").c_str()), 0);
    // A status that followed this link would find no file, and the output would pass for a new
    // one.
    ASSERT_EQ(symlink("nowhere", (dir / "dangling.exe").c_str()), 0);
    const struct {
        const char *name;
        const char *kind;
    } cases[] = {
        {"folder", "a directory"}, {"fifo", "a FIFO"}, {"link.exe", "a symbolic link"}, {"dangling.exe", "a symbolic link"}};
    for (const auto &c : cases) {
        const std::string path = dir / c.name;
        std::string error = error_of([&] { check_output_path(path, {}); });
        EXPECT_NE(error.find(std::string("it is ") + c.kind), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        // The write has to refuse by itself as well, since its rename would otherwise put a
        // regular file in place of the link or the FIFO.
        error = error_of([&] { write_file_replacing(path, {1}, true); });
        EXPECT_NE(error.find(std::string("it is ") + c.kind), std::string::npos) << c.name << ": " << error;
    }
    // Passing false examines the link itself. Following it would report old.exe and hide whether
    // the link had been replaced.
    EXPECT_EQ(file_status_of(dir / "link.exe", false).kind, file_kind::symbolic_link);
    EXPECT_EQ(file_status_of(dir / "fifo", false).kind, file_kind::fifo);
    EXPECT_EQ(read_bytes(dir / "old.exe"), std::vector<unsigned char>{9});
    // The target of link.exe is accepted under its own name, so the refusal above was for the link
    // and not for the file behind it.
    EXPECT_EQ(error_of([&] { check_output_path(dir / "old.exe", {}); }), "");
}

TEST(HostFiles, DeviceNodesAreRefusedAsOutputAndInput)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root; not running as root";
    scratch_folder dir;
    const std::string null_node = dir / "null", zero_node = dir / "zero";
    ASSERT_EQ(mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(zero_node.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
    EXPECT_NE(error_of([&] { check_output_path(null_node, {}); }).find("a character device"), std::string::npos);
    EXPECT_NE(error_of([&] { write_file_replacing(null_node, {1}, false); }).find("a character device"),
              std::string::npos);
    EXPECT_EQ(file_status_of(null_node, false).kind, file_kind::character_device); // not replaced
    // A zero device never reaches an end of file and reports a size of 0, so a check of the size
    // alone would let it through. Its kind has to be refused.
    EXPECT_NE(error_of([&] { read_regular_file(zero_node, icon_max_bytes, "icon"); }).find("a character device"),
              std::string::npos);
}

TEST(HostFiles, ReadsOnlyRegularFilesWithinTheirBound)
{
    scratch_folder dir;
    write_bytes(dir / "icon.ico", std::vector<unsigned char>(1000, 7));
    ASSERT_EQ(symlink("icon.ico", (dir / "link.ico").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.ico").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "dir.ico").c_str(), 0755), 0);

    // The bound is inclusive: 1000 bytes pass under 1000, and the first row of the table below
    // refuses the same file under 999.
    EXPECT_EQ(read_regular_file(dir / "icon.ico", 1000, "icon").size(), 1000u);
    EXPECT_EQ(read_regular_file(dir / "link.ico", 1000, "icon").size(), 1000u); // a link to a file is fine
    // This is the largest 32-bit value, so a bound plus one worked out in 32 bits would wrap to 0
    // and refuse the file.
    EXPECT_EQ(read_regular_file(dir / "icon.ico", 0xFFFFFFFF, "icon").size(), 1000u);
    write_bytes(dir / "empty.ico", {});
    // An empty file fits even a bound of 0 and gives an empty result, not an error.
    EXPECT_TRUE(read_regular_file(dir / "empty.ico", 0, "icon").empty());

    const struct {
        const char *name;
        uint64_t bound;
        const char *message;
    } cases[] = {
        {"icon.ico", 999, "is larger than 999 bytes"},
        {"fifo.ico", icon_max_bytes, "it is a FIFO, not a regular file"},
        {"dir.ico", icon_max_bytes, "it is a directory, not a regular file"},
        {"missing.ico", icon_max_bytes, "No such file"},
    };
    for (const auto &c : cases) {
        const std::string path = dir / c.name;
        // A FIFO without a writer would block an ordinary read for ever:
        // run the read apart and give up on it, rather than hang the suite.
        auto pending = std::async(std::launch::async, [&] {
            return error_of([&] { read_regular_file(path, c.bound, "icon"); });
        });
        // The 60 seconds are a ceiling, not a delay: the wait returns as soon as the read ends.
        if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << " hangs";
            // Release a reader stuck on the FIFO, so that the test can end.
            int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK, opening a FIFO that has no reader fails instead of blocking, so
            // there may be no descriptor to close.
            if (writer >= 0)
                close(writer);
        }
        // This blocks until the thread ends, as the future's destructor would too, so a stuck
        // reader has to be released first.
        const std::string error = pending.get();
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find("icon '" + path + "'"), std::string::npos) << c.name << ": " << error;
    }
}

TEST(HostFiles, WriteReplacesByRenameAndLeavesNothingBeside)
{
    scratch_folder dir;
    const std::string out = dir / "out.exe";
    write_bytes(out, {1, 2, 3});
    // The second name keeps the old inode in reach. Writing into the file in place would change
    // the bytes under both names; a rename changes only out.exe.
    ASSERT_EQ(link(out.c_str(), (dir / "other-name.exe").c_str()), 0);
    write_file_replacing(out, {4, 5}, true);
    EXPECT_EQ(read_bytes(out), (std::vector<unsigned char>{4, 5}));
    // A new file under the name: the old content lives on under its other name.
    EXPECT_EQ(read_bytes(dir / "other-name.exe"), (std::vector<unsigned char>{1, 2, 3}));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The last argument of the write decides the owner's execute bit: set with true here, clear
    // with false for plain.bin below.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    write_file_replacing(dir / "plain.bin", {6}, false);
    ASSERT_EQ(stat((dir / "plain.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IXUSR, 0u);

    const std::string missing_dir = dir / "no/such/out.exe";
    std::string error = error_of([&] { write_file_replacing(missing_dir, {1}, true); });
    // The error must name the output that was asked for, not the name of any temporary file.
    EXPECT_NE(error.find("cannot write '" + missing_dir + "'"), std::string::npos) << error;

    int count = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.path().c_str()), closedir);
    while (dirent *e = readdir(listing.get()))
        count += e->d_name[0] != '.' ? 1 : 0;
    // The three are out.exe, other-name.exe and plain.bin. The failed write must not have made the
    // folder "no" either.
    EXPECT_EQ(count, 3) << "a partial file was left beside the output";
}

TEST(HostFiles, IdentityAndKinds)
{
    scratch_folder dir;
    write_bytes(dir / "a", {1});
    // The content equals that of "a", so the identity cannot rest on size or bytes.
    write_bytes(dir / "b", {1});
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "a2").c_str()), 0);
    EXPECT_EQ(file_status_of(dir / "a", true).identity, file_status_of(dir / "a2", true).identity);
    EXPECT_NE(file_status_of(dir / "a", true).identity, file_status_of(dir / "b", true).identity);
    EXPECT_EQ(file_status_of(dir / "a", true).size, 1u);
    EXPECT_EQ(file_status_of(dir / "none", true).kind, file_kind::missing);
    EXPECT_EQ(file_status_of(dir.path(), true).kind, file_kind::directory);
    // Looking below a regular file fails with "not a directory", which is an error, whereas a name
    // that is simply absent gives the kind missing.
    std::string error = error_of([&] { file_status_of(dir / "a/below", false); });
    EXPECT_NE(error.find("cannot examine '" + (dir / "a/below") + "'"), std::string::npos) << error;
}

} // namespace
