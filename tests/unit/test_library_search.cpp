// The start-up's library search order, the launcher's first calls: after
// them, a library that lies beside the program is not loaded by bare name,
// as it is without them (the standard order looks in the program's folder
// first). CMakeLists.txt puts beside_program.dll next to this program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include "launcher/library_search.h"
#include "unit_support.h"

namespace {

// In a fresh instance of this program (a death test), since the search
// order is the process's and a loaded library stays loaded: the load by
// bare name, said on standard error, and an end with 0 either way.
void load_beside_program_and_end(bool after_start_up)
{
    if (after_start_up)
        limit_library_search(false);
    HMODULE library = LoadLibraryW(L"beside_program.dll");
    if (library != NULL)
        fprintf(stderr, "loaded\n");
    else
        fprintf(stderr, "error %lu\n", GetLastError());
    fflush(stderr);
    _exit(0);
}

TEST(LibrarySearch, AfterTheStartUpALibraryBesideTheProgramIsNotLoadedByBareName)
{
    EXPECT_EXIT(load_beside_program_and_end(false), ::testing::ExitedWithCode(0), exactly("loaded\n"))
        << "the fixture: without the start-up calls the library beside the program loads";
    EXPECT_EXIT(load_beside_program_and_end(true), ::testing::ExitedWithCode(0), exactly("error 126\n"))
        << "ERROR_MOD_NOT_FOUND after the start-up calls";
}

} // namespace
