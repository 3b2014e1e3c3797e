# The project's MinGW toolchain with packages searched below the target's
# root only, as many cross toolchains set it, and the posix thread model,
# whose C++ runtime (std::thread) needs libwinpthread-1.dll.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/mingw-toolchain.cmake")
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
