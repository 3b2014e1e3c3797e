# MervaxOnefile: packs an application library (or program) built with
# MinGW, the DLLs it needs and its data into one launcher executable with
# the installed mervax-pack, at build time.
#
#   find_package(MervaxOnefile 1.1 REQUIRED)
#   mervax_add_onefile(NAME name LIBRARY dll_target | PROGRAM exe_target
#       [RUNTIME_DLLS]                 the target's $<TARGET_RUNTIME_DLLS>, beside it
#       [DLL_PATH dir ...]             folders to collect missing DLLs from, searched
#                                      before the toolchain's runtime folders
#       [ALLOW_MISSING dll ...]        DLLs the target machines have
#       [FILES file ...]               files, into DESTINATION_SUBDIR
#       [DIRECTORIES dir ...]          whole folders with their layout, each under its
#                                      own name in DESTINATION_SUBDIR
#       [DESTINATION_SUBDIR rel]       where FILES and DIRECTORIES go (default: the top)
#       [TOP_FILES file ...]           files for the top, whatever DESTINATION_SUBDIR says
#       [PRODUCT text] [VERSION n.n.n.n] [COMPANY text] [COPYRIGHT text]
#       [DESCRIPTION text] [ORIGINAL_FILENAME name] [TARGET_SPEC spec] [ICON file.ico]
#       [EXECUTION_LEVEL requireAdministrator|highestAvailable|asInvoker]
#       [SUBSYSTEM windows|console] [EXCLUDE glob ...] [LEVEL n] [THREADS n]
#       [OUTPUT file.exe]
#       [CACHE] [CACHE_SPEC spec])     unpack once into a kept folder, proven on
#                                      every start (CACHE_SPEC: its folder)
#
# The target `name` is built by ALL and writes OUTPUT (default name.exe in
# the current binary folder). Under a MinGW toolchain the packer collects
# the toolchain's runtime DLLs that the application imports (libstdc++,
# libgcc_s, libwinpthread: the folders the compiler reports for them). It
# packs again when the library, a file, or anything in a folder that it
# read changes, also when a file is added to or removed from one of the
# DIRECTORIES (under Ninja a depfile names every file and folder read; under
# Make the DIRECTORIES are listed at each build). The packer is the
# imported target MervaxOnefile::mervax-pack. Under a toolchain file that
# sets CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY, find_package looks only below
# the target's root: give -DMervaxOnefile_DIR=<prefix>/lib/cmake/MervaxOnefile.
if(CMAKE_VERSION VERSION_LESS 3.20)
    set(MervaxOnefile_FOUND FALSE)
    set(MervaxOnefile_NOT_FOUND_MESSAGE "mervax_add_onefile needs CMake 3.20 or later (DEPFILE in every generator)")
    return()
endif()
# Depfile paths as the packer writes them (absolute), which the Ninja
# generator then maps to its own; the function keeps this setting.
cmake_policy(SET CMP0116 NEW)
get_filename_component(_mervax_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(MERVAX_PACK_EXECUTABLE "${_mervax_onefile_prefix}/bin/mervax-pack")
set(MERVAX_ONEFILE_DEPFILE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/MervaxOnefileDepfile.cmake")
if(NOT EXISTS "${MERVAX_PACK_EXECUTABLE}")
    set(MervaxOnefile_FOUND FALSE)
    set(MervaxOnefile_NOT_FOUND_MESSAGE "mervax-pack is missing under ${_mervax_onefile_prefix}")
    return()
endif()
if(NOT TARGET MervaxOnefile::mervax-pack)
    add_executable(MervaxOnefile::mervax-pack IMPORTED)
    set_target_properties(MervaxOnefile::mervax-pack PROPERTIES IMPORTED_LOCATION "${MERVAX_PACK_EXECUTABLE}")
endif()

# The folders of the MinGW runtime DLLs as the project's compiler reports
# them (-print-file-name), the C++ compiler's when the project has one: the
# thread model and the version are the compiler's own. Empty under another
# toolchain.
function(_mervax_toolchain_dll_folders out)
    set(folders "")
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    set(compiler "${CMAKE_C_COMPILER}")
    if("CXX" IN_LIST languages)
        set(compiler "${CMAKE_CXX_COMPILER}")
    endif()
    if(MINGW AND compiler)
        foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
            execute_process(COMMAND "${compiler}" "-print-file-name=${dll}"
                OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
            # A compiler that knows no such file echoes the bare name.
            if(NOT failed AND IS_ABSOLUTE "${path}" AND EXISTS "${path}")
                file(REAL_PATH "${path}" path)
                get_filename_component(folder "${path}" DIRECTORY)
                list(APPEND folders "${folder}")
            endif()
        endforeach()
        list(REMOVE_DUPLICATES folders)
    endif()
    set(${out} "${folders}" PARENT_SCOPE)
endfunction()

function(mervax_add_onefile)
    cmake_parse_arguments(PARSE_ARGV 0 arg "RUNTIME_DLLS;CACHE"
        "NAME;LIBRARY;PROGRAM;DESTINATION_SUBDIR;PRODUCT;VERSION;COMPANY;COPYRIGHT;DESCRIPTION;ORIGINAL_FILENAME;TARGET_SPEC;ICON;EXECUTION_LEVEL;SUBSYSTEM;LEVEL;THREADS;OUTPUT;CACHE_SPEC"
        "FILES;DIRECTORIES;TOP_FILES;EXCLUDE;ALLOW_MISSING;DLL_PATH")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "mervax_add_onefile: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_NAME)
        message(FATAL_ERROR "mervax_add_onefile: NAME is required")
    endif()
    if((arg_LIBRARY AND arg_PROGRAM) OR (NOT arg_LIBRARY AND NOT arg_PROGRAM))
        message(FATAL_ERROR "mervax_add_onefile(${arg_NAME}): give LIBRARY or PROGRAM, one of them")
    endif()
    set(application "${arg_LIBRARY}${arg_PROGRAM}")
    if(NOT TARGET "${application}")
        message(FATAL_ERROR "mervax_add_onefile(${arg_NAME}): ${application} is not a target")
    endif()

    # The application folder is staged anew on every pack, so that a file
    # removed from the lists is gone from the launcher too.
    set(stage "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.app")
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.exe")
    if(arg_OUTPUT)
        get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    set(destination "${stage}")
    if(arg_DESTINATION_SUBDIR)
        set(destination "${stage}/${arg_DESTINATION_SUBDIR}")
    endif()

    # The output's folder too: Ninja makes it, Make does not.
    get_filename_component(output_folder "${output}" DIRECTORY)
    set(depends "${application}")
    set(commands
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${stage}" "${destination}" "${output_folder}"
        COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${application}>" "${stage}/")
    if(arg_RUNTIME_DLLS)
        # `cmake -E copy` with no file fails: an empty list copies nothing.
        set(dlls "$<TARGET_RUNTIME_DLLS:${application}>")
        list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E "$<IF:$<BOOL:${dlls}>,copy,true>" "${dlls}" "${stage}/")
    endif()
    foreach(file IN LISTS arg_FILES)
        get_filename_component(file "${file}" ABSOLUTE)
        list(APPEND depends "${file}")
        list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy "${file}" "${destination}/")
    endforeach()
    foreach(file IN LISTS arg_TOP_FILES)
        get_filename_component(file "${file}" ABSOLUTE)
        list(APPEND depends "${file}")
        list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy "${file}" "${stage}/")
    endforeach()
    # A folder's files are not listed here: the depfile names them and the
    # folders themselves, whose times change when a file comes or goes.
    set(source_folders "")
    foreach(dir IN LISTS arg_DIRECTORIES)
        get_filename_component(dir "${dir}" ABSOLUTE)
        get_filename_component(dir_name "${dir}" NAME)
        list(APPEND source_folders "${dir}")
        list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy_directory "${dir}" "${destination}/${dir_name}")
    endforeach()

    if(arg_LIBRARY)
        set(options --library "$<TARGET_FILE_NAME:${arg_LIBRARY}>")
    else()
        set(options --program "$<TARGET_FILE_NAME:${arg_PROGRAM}>")
    endif()
    foreach(pair PRODUCT:--product VERSION:--version COMPANY:--company COPYRIGHT:--copyright
                 DESCRIPTION:--description ORIGINAL_FILENAME:--original-filename TARGET_SPEC:--target-spec
                 EXECUTION_LEVEL:--execution-level SUBSYSTEM:--subsystem LEVEL:--level THREADS:--threads)
        string(REPLACE ":" ";" pair "${pair}")
        list(GET pair 0 key)
        list(GET pair 1 flag)
        if(DEFINED arg_${key})
            list(APPEND options "${flag}" "${arg_${key}}")
        endif()
    endforeach()
    foreach(glob IN LISTS arg_EXCLUDE)
        list(APPEND options --exclude "${glob}")
    endforeach()
    foreach(dll IN LISTS arg_ALLOW_MISSING)
        list(APPEND options --allow-missing "${dll}")
    endforeach()
    _mervax_toolchain_dll_folders(toolchain_folders)
    foreach(dir IN LISTS arg_DLL_PATH toolchain_folders)
        get_filename_component(dir "${dir}" ABSOLUTE)
        list(APPEND options --dll-path "${dir}")
    endforeach()
    if(arg_ICON)
        get_filename_component(icon "${arg_ICON}" ABSOLUTE)
        list(APPEND options --icon "${icon}")
        list(APPEND depends "${icon}")
    endif()

    if(arg_CACHE OR DEFINED arg_CACHE_SPEC)
        list(APPEND options --cache)
        if(DEFINED arg_CACHE_SPEC)
            list(APPEND options --cache-spec "${arg_CACHE_SPEC}")
        endif()
    endif()

    if(CMAKE_GENERATOR MATCHES "Ninja")
        # The packer's depfile names what it read (the stage, the DLLs it
        # collected and their folders); the script puts the staged folders'
        # sources in front of it. Ninja reads the depfile anew after each pack.
        set(pack_depfile "${output}.pack.d")
        set(depfile "${output}.d")
        list(APPEND options --depfile "${pack_depfile}")
        set(pack_dependencies
            COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DPACK_DEPFILE=${pack_depfile}" "-DDEPFILE=${depfile}"
                    -P "${MERVAX_ONEFILE_DEPFILE_SCRIPT}" ${source_folders}
            DEPFILE "${depfile}")
        list(APPEND depends "${MERVAX_ONEFILE_DEPFILE_SCRIPT}")
    else()
        # Make's generator keeps every path that a depfile ever named, so a
        # removed file would pack again on every build. The folders and
        # their files are listed here instead, and listed again by every
        # build (CONFIGURE_DEPENDS), which configures anew when one comes or
        # goes; the folder's own time says that it did.
        set(pack_dependencies "")
        foreach(dir IN LISTS source_folders)
            file(GLOB_RECURSE dir_paths CONFIGURE_DEPENDS LIST_DIRECTORIES true "${dir}/*")
            list(APPEND depends "${dir}" ${dir_paths})
        endforeach()
    endif()
    add_custom_command(OUTPUT "${output}"
        ${commands}
        COMMAND MervaxOnefile::mervax-pack build "${stage}" -o "${output}" ${options} --quiet
        ${pack_dependencies}
        DEPENDS ${depends} "$<TARGET_FILE:MervaxOnefile::mervax-pack>"
        COMMENT "Packing ${arg_NAME} into ${output}"
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${arg_NAME} ALL DEPENDS "${output}")
endfunction()
