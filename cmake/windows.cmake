# Windows tree: the launcher libraries, the kit the packer links launchers
# from, Windows-side test programs and the example application.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run")
set(MERVAX_ZSTD_DIR "${MERVAX_ROOT_BUILD}/deps/zstd-mingw" CACHE PATH "MinGW build of zstd's decompressor")

add_library(zstd_decompress STATIC IMPORTED)
set_target_properties(zstd_decompress PROPERTIES
    IMPORTED_LOCATION "${MERVAX_ZSTD_DIR}/libzstd_decompress.a"
    INTERFACE_INCLUDE_DIRECTORIES "${MERVAX_ZSTD_DIR}/include")

# What every Windows program of this tree is built with: the wide Win32 API
# of Windows 10, and a static C++ runtime, so that nothing but system DLLs is
# imported. The launcher's own programs add the GUI subsystem and its stack.
add_library(mervax_win32 INTERFACE)
target_compile_definitions(mervax_win32 INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000000)
target_compile_options(mervax_win32 INTERFACE ${mervax_warnings} -municode)
target_link_options(mervax_win32 INTERFACE -municode -static -static-libgcc -static-libstdc++)

# The launcher stays small and self-contained: no exceptions, no RTTI, no
# C++ runtime DLLs, only system DLLs in its import table.
set(launcher_compile_options -O2 -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# The lower layers (no file of them includes launcher/): the failure forms,
# the system-call tables, paths and environment, the payload reader, walk,
# directories and file sink.
set(lower_layer_sources
    diagnostics/failure.cpp
    platform/decoder_calls.cpp
    platform/system_calls.cpp
    paths/bounded_format.cpp
    paths/environment.cpp
    paths/own_path.cpp
    paths/path_spec.cpp
    paths/random_token.cpp
    paths/shell_library.cpp
    paths/text.cpp
    payload/directories.cpp
    payload/extraction.cpp
    payload/file_sink.cpp
    payload/payload_format.cpp)
set(lifecycle_sources
    launcher/child_job.cpp
    launcher/child_launch.cpp
    launcher/cleanup.cpp
    launcher/hand_off.cpp
    launcher/read_only_removal.cpp
    launcher/run_claim.cpp
    launcher/run_sequence.cpp
    launcher/run_state.cpp
    launcher/stale_runs.cpp)

add_library(launcher_core STATIC ${lower_layer_sources} ${lifecycle_sources})
target_include_directories(launcher_core PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(launcher_core PRIVATE ${launcher_compile_options})
target_link_libraries(launcher_core PUBLIC mervax_win32 zstd_decompress)

add_library(launcher_entry STATIC launcher/entry.cpp)
target_compile_options(launcher_entry PRIVATE ${launcher_compile_options})
target_link_libraries(launcher_entry PUBLIC launcher_core)

# Proof that the lower layers stand without the lifecycle: compiled with an
# include path that holds everything of the source tree but launcher/, and
# linked into a program of their own, so that an include of launcher/ or a
# use of one of its symbols fails the build.
set(layer_root "${CMAKE_BINARY_DIR}/lower_layers_include")
file(MAKE_DIRECTORY "${layer_root}")
foreach(folder build_config diagnostics paths payload platform)
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${folder}" "${layer_root}/${folder}" SYMBOLIC)
endforeach()
list(TRANSFORM lower_layer_sources PREPEND "${CMAKE_SOURCE_DIR}/" OUTPUT_VARIABLE lower_layer_paths)
add_executable(lower_layers_alone ${lower_layer_paths} "${CMAKE_SOURCE_DIR}/tests/unit/lower_layers_alone.cpp")
target_include_directories(lower_layers_alone PRIVATE "${layer_root}")
target_compile_options(lower_layers_alone PRIVATE ${launcher_compile_options})
target_link_libraries(lower_layers_alone PRIVATE mervax_win32 zstd_decompress)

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

add_subdirectory(tests/unit)
add_subdirectory(tests/driver)
add_subdirectory(tests/apps)
add_subdirectory(tests/stress)
add_subdirectory(tests/fuzzwin)
add_subdirectory(examples)
add_subdirectory(bench/win)
add_subdirectory(tests/pe/win)
add_subdirectory(tests/pack_checks/dlls)
add_subdirectory(tests/runs)
