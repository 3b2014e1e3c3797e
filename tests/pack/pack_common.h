// What the packer's tests add to the toolkit: the fixture libraries built
// with MinGW for them (see CMakeLists.txt), an application folder made of the
// good one, and a small icon.
#pragma once

#include <string>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/test_folder.h"

namespace pack_tests {

namespace fs = support::fs;

inline fs::path fixture(const std::string &name) { return fs::path(PACK_FIXTURE_DIR) / name; }
// The pack-time check tests' DLLs: pc_app.dll imports PcDep.DLL;
// pc_data_entry.dll's run_code is a variable.
inline fs::path check_dll(const std::string &name) { return fs::path(PACK_CHECKS_DLL_DIR) / name; }

// An application folder with the good fixture library as app.dll.
inline void make_app(const fs::path &dir) { support::write_file(dir / "app.dll", support::read_file(fixture("app64.dll"))); }

// A small valid .ico file.
std::string tiny_icon();

} // namespace pack_tests
