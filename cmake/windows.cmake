# Windows tree: the launcher libraries, the kit the packer links launchers
# from, Windows-side test programs and the example application.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run")
set(MERVAX_ZSTD_DIR "${MERVAX_ROOT_BUILD}/deps/zstd-mingw" CACHE PATH "MinGW build of zstd's decompressor")

add_library(zstd_decompress STATIC IMPORTED)
set_target_properties(zstd_decompress PROPERTIES
    IMPORTED_LOCATION "${MERVAX_ZSTD_DIR}/libzstd_decompress.a"
    INTERFACE_INCLUDE_DIRECTORIES "${MERVAX_ZSTD_DIR}/include")

# The launcher stays small and self-contained: no exceptions, no RTTI, no
# C++ runtime DLLs, only system DLLs in its import table.
set(launcher_compile_options ${mervax_warnings} -O2 -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -municode)
set(launcher_definitions UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000000)
set(launcher_link_options -municode -mwindows -static-libgcc -static-libstdc++
    -Wl,--stack,8388608 -Wl,--no-insert-timestamp)

file(GLOB launcher_core_sources CONFIGURE_DEPENDS
    launcher/*.cpp paths/*.cpp payload/*.cpp diagnostics/*.cpp)
list(FILTER launcher_core_sources EXCLUDE REGEX "/launcher/entry\\.cpp$")
add_library(launcher_core STATIC ${launcher_core_sources})
target_include_directories(launcher_core PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(launcher_core PRIVATE ${launcher_compile_options})
target_compile_definitions(launcher_core PUBLIC ${launcher_definitions})
target_link_libraries(launcher_core PUBLIC zstd_decompress shell32)

add_library(launcher_entry STATIC launcher/entry.cpp)
target_compile_options(launcher_entry PRIVATE ${launcher_compile_options})
target_link_libraries(launcher_entry PUBLIC launcher_core)

# The kit: what the packer needs to link a launcher for one application.
set(kit_files
    "${CMAKE_SOURCE_DIR}/resources/launcher.manifest"
    "${CMAKE_SOURCE_DIR}/resources/version.rc.in"
    "${CMAKE_SOURCE_DIR}/build_config/app_config.S.in")
add_custom_target(kit ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory "${MERVAX_KIT_DIR}/lib" "${MERVAX_KIT_DIR}/resources"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:launcher_core> $<TARGET_FILE:launcher_entry>
            "${MERVAX_ZSTD_DIR}/libzstd_decompress.a" "${MERVAX_KIT_DIR}/lib/"
    COMMAND ${CMAKE_COMMAND} -E copy ${kit_files} "${MERVAX_KIT_DIR}/resources/"
    DEPENDS launcher_core launcher_entry ${kit_files}
    COMMENT "Laying out the launcher kit in ${MERVAX_KIT_DIR}")

# GoogleTest for the Windows-side tests, from Debian's source.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory("${GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

foreach(dir tests/unit tests/driver tests/apps tests/stress tests/fuzzwin tests/runs examples bench/win)
    if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
        add_subdirectory(${dir})
    endif()
endforeach()
