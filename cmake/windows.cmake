# Windows tree: the launcher libraries, the prebuilt launcher image the
# packer completes, Windows-side test programs and the example application.
# The tests run through wine-test: wine-run, and once more only for a run
# that ended before its tests could report.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-test")
set(MERVAX_ZSTD_DIR "" CACHE PATH "MinGW build of zstd's decompressor (empty: the one scripts/deps.sh installed)")
set(MERVAX_ZSTD_PACK_DIR "" CACHE PATH
    "MinGW build of zstd with the multithreaded compressor (empty: the one scripts/deps.sh installed)")
mervax_zstd_dirs(MERVAX_ZSTD_DIR mingw MERVAX_ZSTD_PACK_DIR mingw-pack)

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
    paths/command_line_split.cpp
    paths/environment.cpp
    paths/own_path.cpp
    paths/path_spec.cpp
    paths/random_token.cpp
    paths/shell_library.cpp
    paths/text.cpp
    payload/decode_thread.cpp
    payload/directories.cpp
    payload/entry_digests.cpp
    payload/entry_path.cpp
    payload/extraction.cpp
    payload/file_sink.cpp
    payload/index_checksum.cpp
    payload/payload_format.cpp)
set(lifecycle_sources
    launcher/child_host.cpp
    launcher/cache_folder.cpp
    launcher/cache_proof.cpp
    launcher/child_job.cpp
    launcher/child_launch.cpp
    launcher/child_role.cpp
    launcher/cleanup.cpp
    launcher/hand_off.cpp
    launcher/library_search.cpp
    launcher/read_only_removal.cpp
    launcher/run_claim.cpp
    launcher/run_folder.cpp
    launcher/run_folder_security.cpp
    launcher/run_sequence.cpp
    launcher/run_state.cpp
    launcher/stale_runs.cpp
    launcher/thread_crew.cpp)

# Import libraries of the API sets that hold the launcher's token and
# security calls, made from platform/imports/*.def: MinGW ships them only
# inside its umbrella libraries, which would take every call from API sets.
find_program(MERVAX_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
add_library(api_set_imports INTERFACE)
foreach(api_set api-ms-win-security-base-l1-1-0 api-ms-win-core-processthreads-l1-1-0)
    set(definition "${CMAKE_SOURCE_DIR}/platform/imports/${api_set}.def")
    set(import_library "${CMAKE_CURRENT_BINARY_DIR}/imports/lib${api_set}.a")
    add_custom_command(OUTPUT "${import_library}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/imports"
        COMMAND "${MERVAX_DLLTOOL}" -d "${definition}" -l "${import_library}"
        DEPENDS "${definition}" VERBATIM)
    add_custom_target(${api_set}_import DEPENDS "${import_library}")
    add_dependencies(api_set_imports ${api_set}_import)
    target_link_libraries(api_set_imports INTERFACE "${import_library}")
endforeach()

add_library(launcher_core STATIC ${lower_layer_sources} ${lifecycle_sources})
target_include_directories(launcher_core PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(launcher_core PRIVATE ${launcher_compile_options})
# The API sets: the token and the folder owner that prove a run folder the
# user's (run_claim.cpp), and the run folder's descriptor
# (run_folder_security.cpp), without advapi32 and what it loads; ntdll: the
# process that created this one (child_role.cpp) and the run folder made
# and held in one call (system_calls.cpp).
target_link_libraries(launcher_core PUBLIC mervax_win32 zstd_decompress api_set_imports ntdll)

# The build-time values: the descriptor the packer fills in, and its reader.
# Only launcher images link them; test programs define their own values.
set(build_config_sources build_config/build_values.cpp build_config/prebuilt_record.cpp)
add_library(launcher_build_config STATIC ${build_config_sources})
target_compile_options(launcher_build_config PRIVATE ${launcher_compile_options})
# The descriptor's check takes the checksum from the payload layer's
# index_checksum.cpp, which launcher_core holds.
target_link_libraries(launcher_build_config PUBLIC mervax_win32 launcher_core)
target_include_directories(launcher_build_config PUBLIC "${CMAKE_SOURCE_DIR}")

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
list(TRANSFORM build_config_sources PREPEND "${CMAKE_SOURCE_DIR}/" OUTPUT_VARIABLE build_config_paths)
add_executable(lower_layers_alone ${lower_layer_paths} ${build_config_paths}
    "${CMAKE_SOURCE_DIR}/tests/unit/lower_layers_alone.cpp")
target_include_directories(lower_layers_alone PRIVATE "${layer_root}")
target_compile_options(lower_layers_alone PRIVATE ${launcher_compile_options})
target_link_libraries(lower_layers_alone PRIVATE mervax_win32 zstd_decompress ntdll)

# Proof that the launcher reaches every function of the system-call table
# through the table: a scan of the undefined symbols of its objects (all of
# launcher_core's but the table's own file, and the entry's), run by the
# normal build, which fails on a direct call (cmake/tabled_calls_only.cmake).
set(tabled_calls_stamp "${CMAKE_CURRENT_BINARY_DIR}/tabled_calls_only.stamp")
set(tabled_calls_objects
    "$<FILTER:$<TARGET_OBJECTS:launcher_core>,EXCLUDE,/platform/system_calls\\.cpp\\.obj$>"
    "$<TARGET_OBJECTS:launcher-prebuilt>")
add_custom_command(OUTPUT "${tabled_calls_stamp}"
    COMMAND "${CMAKE_COMMAND}" -DNM=${CMAKE_NM} -DTABLE_HEADER=${CMAKE_SOURCE_DIR}/platform/system_calls.h
            -DSTAMP=${tabled_calls_stamp} "-DOBJECTS=${tabled_calls_objects}"
            -P "${CMAKE_SOURCE_DIR}/cmake/tabled_calls_only.cmake"
    DEPENDS ${tabled_calls_objects} "${CMAKE_SOURCE_DIR}/platform/system_calls.h"
            "${CMAKE_SOURCE_DIR}/cmake/tabled_calls_only.cmake"
    VERBATIM)
add_custom_target(tabled_calls_only ALL DEPENDS "${tabled_calls_stamp}")

# The prebuilt launcher: everything of a launcher but one application's
# payload block, texts, version resource and icon, which the packer writes
# into a copy of it. Linked once here, never at pack time. Stripped, with no
# time stamp, so that the same sources give the same bytes. Sections aligned
# to pages in the file (4096, as in memory) let the loader map the payload
# from the file instead of copying it into each instance's private memory;
# the image writer refuses an image linked otherwise. The launcher keeps 64
# KiB environment values and several 8 KiB paths on the stack: 8 MiB of it.
set(launcher_manifest "${CMAKE_SOURCE_DIR}/resources/launcher.manifest")
set(launcher_resources "${CMAKE_CURRENT_BINARY_DIR}/launcher/launcher_rc.o")
add_custom_command(OUTPUT "${launcher_resources}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/launcher"
    COMMAND "${CMAKE_RC_COMPILER}" --include-dir "${CMAKE_SOURCE_DIR}/resources"
            -c 65001 -O coff -i "${CMAKE_SOURCE_DIR}/resources/launcher.rc" -o "${launcher_resources}"
    DEPENDS "${CMAKE_SOURCE_DIR}/resources/launcher.rc" "${launcher_manifest}" VERBATIM)
add_custom_target(launcher_resources DEPENDS "${launcher_resources}")

# A GUI program of the launcher's units, compiled as the launcher is: its
# SOURCES, the RESOURCES target that makes their resource object, libraries
# linked WHOLE in front of launcher_core (the benchmark's timing) and further
# LIBRARIES after it.
function(add_launcher_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "RESOURCES" "SOURCES;WHOLE;LIBRARIES")
    add_executable(${name} WIN32 ${arg_SOURCES})
    add_dependencies(${name} ${arg_RESOURCES})
    target_compile_options(${name} PRIVATE ${launcher_compile_options})
    set(whole)
    foreach(library ${arg_WHOLE})
        list(APPEND whole "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    endforeach()
    target_link_libraries(${name} PRIVATE ${whole} launcher_core ${arg_LIBRARIES})
endfunction()

# The child host: the program that the parent writes into its run folder
# and starts to run the application library, so that the process that runs
# the application has its image there. Built from the launcher's units with
# an entry and a record of its own, no payload and no descriptor; its stack
# is the launcher's, since run_code runs on it. Its bytes travel in the
# launcher's read-only data (launcher/host/host_image.S), so the packer
# needs nothing more and a signature of the launcher covers them.
set(child_host_resources "${CMAKE_CURRENT_BINARY_DIR}/launcher/child_host_rc.o")
add_custom_command(OUTPUT "${child_host_resources}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/launcher"
    COMMAND "${CMAKE_RC_COMPILER}" --include-dir "${CMAKE_SOURCE_DIR}/resources"
            -c 65001 -O coff -i "${CMAKE_SOURCE_DIR}/resources/child_host.rc" -o "${child_host_resources}"
    DEPENDS "${CMAKE_SOURCE_DIR}/resources/child_host.rc" "${CMAKE_SOURCE_DIR}/resources/child_host.manifest"
    VERBATIM)
add_custom_target(child_host_resources DEPENDS "${child_host_resources}")
# A child host named mervax-child-host.exe in output_folder (target name);
# further arguments are libraries linked whole in front of the launcher's
# (the benchmark's timing). And the library that carries that host's image
# for a launcher image (target image_library).
function(add_child_host name output_folder image_library)
    add_launcher_program(${name} RESOURCES child_host_resources WHOLE ${ARGN}
        SOURCES "${CMAKE_SOURCE_DIR}/launcher/host/host_entry.cpp" "${CMAKE_SOURCE_DIR}/launcher/host/host_record.cpp"
                "${child_host_resources}")
    target_link_options(${name} PRIVATE -s -Wl,--stack,8388608 -Wl,--no-insert-timestamp)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME mervax-child-host RUNTIME_OUTPUT_DIRECTORY "${output_folder}")

    # The assembly file is the same for every host; each library assembles
    # it with the include path of its own host's folder. It reads the
    # host's file, which the compiler's dependency scan does not see.
    set(host_image "${CMAKE_SOURCE_DIR}/launcher/host/host_image.S")
    add_library(${image_library} STATIC "${host_image}")
    target_compile_options(${image_library} PRIVATE "-Wa,-I,${output_folder}")
    add_dependencies(${image_library} ${name})
    set_property(SOURCE "${host_image}" TARGET_DIRECTORY ${image_library} APPEND PROPERTY
        OBJECT_DEPENDS "${output_folder}/mervax-child-host.exe")
endfunction()

enable_language(ASM)
add_child_host(mervax-child-host "${CMAKE_CURRENT_BINARY_DIR}/launcher" launcher_child_host_image)

# A launcher image named name in output_folder; further arguments are
# libraries linked whole in front of the launcher's (the benchmark's timing,
# and the image of its traced host, which then stands in for the plain one).
function(add_launcher_image name output_folder)
    add_launcher_program(${name} RESOURCES launcher_resources WHOLE ${ARGN}
        SOURCES "${CMAKE_SOURCE_DIR}/launcher/entry.cpp" "${launcher_resources}"
        LIBRARIES launcher_child_host_image launcher_build_config)
    target_link_options(${name} PRIVATE -s -Wl,--stack,8388608 -Wl,--no-insert-timestamp
        -Wl,--file-alignment,4096 -Wl,--section-alignment,4096)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${output_folder}")
endfunction()

# The host tree's packer carries this file inside itself (MERVAX_PREBUILT_LAUNCHER).
add_launcher_image(launcher-prebuilt "${CMAKE_CURRENT_BINARY_DIR}/launcher")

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
add_subdirectory(tools/pack/win)
