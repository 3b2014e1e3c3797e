# The project's MinGW toolchain with packages searched below the target's
# root only, as many cross toolchains set it.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/mingw-toolchain.cmake")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
