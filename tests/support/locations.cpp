// The build's locations, from the compile definitions of CMakeLists.txt.
#include "tests/support/locations.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace support {

namespace {

// Turns the roots compiled into the tests into paths of built files. Getters of single files pass
// through this check, so a missing build stops a test with a hint instead of a later, obscure
// failure. The plain roots and the Wine prefix are returned unchecked.
fs::path required(const fs::path &path, const char *how)
{
    if (!fs::exists(path))
        throw std::runtime_error(path.string() + " is missing: " + how);
    return path;
}

const char windows_tree_first[] = "build the Windows tree first (make build)";

} // namespace

fs::path source_root() { return MERVAX_SOURCE_ROOT; }
fs::path build_root() { return MERVAX_ROOT_BUILD; }
fs::path windows_build_root() { return MERVAX_WIN_BUILD; }
fs::path host_build_root() { return MERVAX_HOST_BUILD; }

fs::path packer_path() { return required(MERVAX_PACK_PATH, "build the host tree first (make build)"); }

// Goes through windows_build_root(), so the launcher follows that tree wherever the build was
// configured to put it.
fs::path prebuilt_launcher()
{
    return required(windows_build_root() / "launcher/launcher-prebuilt.exe", windows_tree_first);
}

fs::path driver_path() { return required(windows_build_root() / "tests/driver/driver.exe", windows_tree_first); }

fs::path fixture_app(std::string_view name)
{
    // The name is copied into a std::string because a string_view has no operator+ with a literal
    // in older standards; the suffix is added here, so callers pass "probe", not "probe.dll".
    return required(windows_build_root() / "tests/apps" / (std::string(name) + ".dll"), windows_tree_first);
}

fs::path fixture_tool(std::string_view name)
{
    return required(windows_build_root() / "tests/apps" / (std::string(name) + ".exe"), windows_tree_first);
}

fs::path probe_dll() { return fixture_app("probe"); }

fs::path load_tool() { return required(windows_build_root() / "tests/stress/load_tool.exe", windows_tree_first); }

fs::path wine_run_path() { return required(source_root() / "scripts/wine-run", "the repository is incomplete"); }

fs::path wine_prefix()
{
    const char *prefix = getenv("MERVAX_WINEPREFIX");
    // A variable set to an empty string counts as unset.
    return prefix && *prefix ? fs::path(prefix) : source_root() / "build" / "wineprefix";
}

} // namespace support
