// Where the host-side tests find what the build made: the repository, the
// two build trees, the packer, the Windows-side programs (the
// driver, the fixture applications and tools) and Wine's prefix. The roots
// come from the build as compile definitions; each getter of a built file
// throws std::runtime_error naming the file and how to make it when it is
// missing.
#pragma once

#include <filesystem>
#include <string_view>

namespace support {

namespace fs = std::filesystem;

fs::path source_root();        // the repository
fs::path build_root();         // the top build folder: packer, Windows tree
fs::path windows_build_root(); // the Windows tree, build_root()/win by default
fs::path host_build_root();    // the host tree these tests are built in
fs::path packer_path();        // mervax-pack
fs::path prebuilt_launcher();  // launcher/launcher-prebuilt.exe in the Windows tree
fs::path driver_path();        // tests/driver/driver.exe in the Windows tree
fs::path fixture_app(std::string_view name);  // tests/apps/NAME.dll in the Windows tree
fs::path fixture_tool(std::string_view name); // tests/apps/NAME.exe in the Windows tree
fs::path probe_dll();          // fixture_app("probe")
fs::path load_tool();          // tests/stress/load_tool.exe in the Windows tree
fs::path wine_run_path();      // scripts/wine-run
// The prefix that scripts/wine-run runs in: MERVAX_WINEPREFIX, else
// build/wineprefix in the repository.
fs::path wine_prefix();

} // namespace support
