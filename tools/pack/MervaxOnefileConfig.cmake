# MervaxOnefile: packs an application library built with MinGW, the DLLs it
# needs and its data into one launcher executable with the installed
# mervax-pack, at build time.
#
#   find_package(MervaxOnefile 1.1 REQUIRED)
#   mervax_add_onefile(NAME name LIBRARY dll_target
#       [RUNTIME_DLLS]                 the library's $<TARGET_RUNTIME_DLLS>, beside it
#       [FILES file ...]               files, into DESTINATION_SUBDIR
#       [DIRECTORIES dir ...]          whole folders with their layout, each under its
#                                      own name in DESTINATION_SUBDIR
#       [DESTINATION_SUBDIR rel]       where FILES and DIRECTORIES go (default: the top)
#       [PRODUCT text] [VERSION n.n.n.n] [COMPANY text] [ICON file.ico]
#       [EXECUTION_LEVEL requireAdministrator|highestAvailable|asInvoker]
#       [SUBSYSTEM windows|console] [EXCLUDE glob ...] [OUTPUT file.exe]
#       [CACHE] [CACHE_SPEC spec])     unpack once into a kept folder, proven on
#                                      every start (CACHE_SPEC: its folder)
#
# The target `name` is built by ALL and writes OUTPUT (default name.exe in
# the current binary folder); it packs again when the library, a runtime DLL,
# a file or a file of the folders changes. The packer is the imported target
# MervaxOnefile::mervax-pack. Under a toolchain file that sets
# CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY, find_package looks only below the
# target's root: give -DMervaxOnefile_DIR=<prefix>/lib/cmake/MervaxOnefile.
get_filename_component(_mervax_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(MERVAX_PACK_EXECUTABLE "${_mervax_onefile_prefix}/bin/mervax-pack")
if(NOT EXISTS "${MERVAX_PACK_EXECUTABLE}")
    set(MervaxOnefile_FOUND FALSE)
    set(MervaxOnefile_NOT_FOUND_MESSAGE "mervax-pack is missing under ${_mervax_onefile_prefix}")
    return()
endif()
if(NOT TARGET MervaxOnefile::mervax-pack)
    add_executable(MervaxOnefile::mervax-pack IMPORTED)
    set_target_properties(MervaxOnefile::mervax-pack PROPERTIES IMPORTED_LOCATION "${MERVAX_PACK_EXECUTABLE}")
endif()

function(mervax_add_onefile)
    cmake_parse_arguments(PARSE_ARGV 0 arg "RUNTIME_DLLS;CACHE"
        "NAME;LIBRARY;DESTINATION_SUBDIR;PRODUCT;VERSION;COMPANY;ICON;EXECUTION_LEVEL;SUBSYSTEM;OUTPUT;CACHE_SPEC"
        "FILES;DIRECTORIES;EXCLUDE")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "mervax_add_onefile: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_NAME OR NOT arg_LIBRARY)
        message(FATAL_ERROR "mervax_add_onefile: NAME and LIBRARY are required")
    endif()
    if(NOT TARGET "${arg_LIBRARY}")
        message(FATAL_ERROR "mervax_add_onefile(${arg_NAME}): LIBRARY ${arg_LIBRARY} is not a target")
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

    set(depends "${arg_LIBRARY}")
    set(commands
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${stage}" "${destination}"
        COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${arg_LIBRARY}>" "${stage}/")
    if(arg_RUNTIME_DLLS)
        # `cmake -E copy` with no file fails: an empty list copies nothing.
        set(dlls "$<TARGET_RUNTIME_DLLS:${arg_LIBRARY}>")
        list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E "$<IF:$<BOOL:${dlls}>,copy,true>" "${dlls}" "${stage}/")
    endif()
    foreach(file IN LISTS arg_FILES)
        get_filename_component(file "${file}" ABSOLUTE)
        list(APPEND depends "${file}")
        list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy "${file}" "${destination}/")
    endforeach()
    foreach(dir IN LISTS arg_DIRECTORIES)
        get_filename_component(dir "${dir}" ABSOLUTE)
        get_filename_component(dir_name "${dir}" NAME)
        file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS "${dir}/*")
        list(APPEND depends ${dir_files})
        list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy_directory "${dir}" "${destination}/${dir_name}")
    endforeach()

    set(options --library "$<TARGET_FILE_NAME:${arg_LIBRARY}>")
    foreach(pair PRODUCT:--product VERSION:--version COMPANY:--company EXECUTION_LEVEL:--execution-level
                 SUBSYSTEM:--subsystem)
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

    add_custom_command(OUTPUT "${output}"
        ${commands}
        COMMAND MervaxOnefile::mervax-pack build "${stage}" -o "${output}" ${options} --quiet
        DEPENDS ${depends} "$<TARGET_FILE:MervaxOnefile::mervax-pack>"
        COMMENT "Packing ${arg_NAME} into ${output}"
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${arg_NAME} ALL DEPENDS "${output}")
endfunction()
