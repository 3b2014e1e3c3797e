# Host tree: the packer, the benchmark's host side, the tests that run the
# packer and drive launchers under Wine, and the fuzzers.
find_package(PkgConfig REQUIRED)
# The packer takes the prebuilt launcher's bytes through an assembler file.
enable_language(ASM)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

set(MERVAX_WIN_BUILD "${MERVAX_ROOT_BUILD}/win" CACHE PATH "The Windows tree that the end-to-end tests run from")

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
# SYSTEM: the project's warnings are for the project's code, not GoogleTest's
# headers.
add_subdirectory("${GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

add_subdirectory(tools/pack)
add_subdirectory(tests/support)
add_subdirectory(tests/pack)
add_subdirectory(tests/e2e)
add_subdirectory(tests/fuzz)
add_subdirectory(bench)
add_subdirectory(tests/pe)
add_subdirectory(tests/pack_checks)
add_subdirectory(tests/runs/host)
add_subdirectory(tests/winpack)
add_subdirectory(tests/setup)
