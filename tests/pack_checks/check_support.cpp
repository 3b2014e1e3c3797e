// Scratch folders, fixtures and the packer's warning hook for the tests.
#include "check_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/pack/host/pack_error.h"

scratch_folder::scratch_folder()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pack-checks-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch folder from " + pattern);
    path_ = pattern;
}

scratch_folder::~scratch_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<unsigned char> fixture_dll(const std::string &file_name)
{
    return read_bytes(std::string(PACK_CHECKS_DLL_DIR) + "/" + file_name);
}

std::vector<std::string> &warnings_seen()
{
    static std::vector<std::string> seen;
    return seen;
}

// The packer's own definition lives in its main(); the units under test
// that warn (the folder scan) reach this one.
void pack_warning(const std::string &message) { warnings_seen().push_back(message); }
