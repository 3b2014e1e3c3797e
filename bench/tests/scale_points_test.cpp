// The scale points: a size point holds exactly its bytes, taken from the
// corpus in name order and again under again-N/ past its end; a count point
// holds exactly its files, each the head of a corpus file; and the same
// corpus gives the same tree, whatever order its files were made in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "scale_points.h"
#include "tests/support/test_folder.h"

namespace fs = std::filesystem;

namespace {

class ScalePoints : public ::testing::Test {
protected:
    support::TestFolder folder;
    const fs::path root = folder.path();

    void put(const fs::path &path, const std::string &bytes)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Every file of a tree by its relative name, with its bytes.
    static std::map<std::string, std::string> tree(const fs::path &dir)
    {
        std::map<std::string, std::string> out;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                out[fs::relative(e.path(), dir).generic_string()] =
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return out;
    }
};

TEST_F(ScalePoints, SizePointIsExactInNameOrderAndComesAgainPastTheEnd)
{
    // Made out of name order; the empty file is passed over.
    put(root / "corpus/b/two.bin", std::string(30, 'b'));
    put(root / "corpus/a.bin", std::string(20, 'a'));
    put(root / "corpus/c.bin", "");

    lay_out_size(35, root / "corpus", root / "small");
    EXPECT_EQ(tree(root / "small"), (std::map<std::string, std::string>{{"a.bin", std::string(20, 'a')},
                                                                        {"b/two.bin", std::string(15, 'b')}}));

    lay_out_size(110, root / "corpus", root / "large");
    std::map<std::string, std::string> large = tree(root / "large");
    EXPECT_EQ(large.size(), 5u);
    EXPECT_EQ(large.at("again-1/a.bin"), std::string(20, 'a'));
    EXPECT_EQ(large.at("again-1/b/two.bin"), std::string(30, 'b'));
    EXPECT_EQ(large.at("again-2/a.bin"), std::string(10, 'a'));
    size_t total = 0;
    for (const auto &[name, bytes] : large)
        total += bytes.size();
    EXPECT_EQ(total, 110u);
}

TEST_F(ScalePoints, CountPointHoldsItsFilesAsHeadsAHundredToAFolder)
{
    put(root / "corpus/big.bin", std::string(10000, 'x'));
    put(root / "corpus/small.txt", "tiny");

    lay_out_files(205, root / "corpus", root / "point");
    std::map<std::string, std::string> point = tree(root / "point");
    EXPECT_EQ(point.size(), 205u);
    EXPECT_EQ(point.at("d000/f00000-big.bin"), std::string(4096, 'x'));
    EXPECT_EQ(point.at("d000/f00001-small.txt"), "tiny");
    EXPECT_EQ(point.at("d002/f00204-big.bin"), std::string(4096, 'x'));
    EXPECT_EQ(point.count("d002/f00205-small.txt"), 0u);

    // The same corpus again: the same tree.
    lay_out_files(205, root / "corpus", root / "again");
    EXPECT_EQ(tree(root / "again"), point);
}

TEST_F(ScalePoints, RefusesACorpusWithoutContent)
{
    put(root / "corpus/empty.bin", "");
    EXPECT_THROW(lay_out_size(10, root / "corpus", root / "point"), std::runtime_error);
    EXPECT_THROW(lay_out_files(10, root / "corpus", root / "point"), std::runtime_error);
}

} // namespace
