# MervaxOnefile: packs an application library built with MinGW, and the
# files it needs, into one launcher executable with the installed
# mervax-pack.
#
#   mervax_add_onefile(TARGET name LIBRARY dll_target_or_path
#                      [FILES file ... | APP_DIR dir]
#                      [PRODUCT text] [VERSION text] [TARGET_SPEC spec]
#                      [ICON file.ico] [LEVEL n] [OUTPUT file.exe])
#
# FILES go beside the library at the top of the application folder; APP_DIR
# is copied as a whole tree, and the library is added to it. OUTPUT defaults
# to <name>.exe in the current binary folder. The target is built by ALL.
get_filename_component(_mervax_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(MERVAX_PACK_EXECUTABLE "${_mervax_onefile_prefix}/bin/mervax-pack")
set(MERVAX_ONEFILE_KIT_DIR "${_mervax_onefile_prefix}/share/mervax-onefile/kit")
if(NOT EXISTS "${MERVAX_PACK_EXECUTABLE}" OR NOT EXISTS "${MERVAX_ONEFILE_KIT_DIR}/lib/liblauncher_entry.a")
    set(MervaxOnefile_FOUND FALSE)
    set(MervaxOnefile_NOT_FOUND_MESSAGE
        "mervax-pack or its launcher kit is missing under ${_mervax_onefile_prefix}")
    return()
endif()

function(mervax_add_onefile)
    cmake_parse_arguments(PARSE_ARGV 0 arg ""
        "TARGET;LIBRARY;APP_DIR;PRODUCT;VERSION;TARGET_SPEC;ICON;LEVEL;OUTPUT" "FILES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "mervax_add_onefile: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_TARGET OR NOT arg_LIBRARY)
        message(FATAL_ERROR "mervax_add_onefile: TARGET and LIBRARY are required")
    endif()
    if(arg_FILES AND arg_APP_DIR)
        message(FATAL_ERROR "mervax_add_onefile(${arg_TARGET}): give FILES or APP_DIR, not both")
    endif()

    set(stage "${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}.app")
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}.exe")
    if(arg_OUTPUT)
        get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    endif()

    set(depends "")
    if(TARGET "${arg_LIBRARY}")
        set(library_file "$<TARGET_FILE:${arg_LIBRARY}>")
        set(library_name "$<TARGET_FILE_NAME:${arg_LIBRARY}>")
        list(APPEND depends "${arg_LIBRARY}")
    else()
        get_filename_component(library_file "${arg_LIBRARY}" ABSOLUTE)
        get_filename_component(library_name "${arg_LIBRARY}" NAME)
        list(APPEND depends "${library_file}")
    endif()

    set(copy_commands "")
    if(arg_APP_DIR)
        get_filename_component(app_dir "${arg_APP_DIR}" ABSOLUTE)
        file(GLOB_RECURSE app_files CONFIGURE_DEPENDS "${app_dir}/*")
        list(APPEND depends ${app_files})
        list(APPEND copy_commands COMMAND "${CMAKE_COMMAND}" -E copy_directory "${app_dir}" "${stage}")
    endif()
    set(files "")
    foreach(file IN LISTS arg_FILES)
        get_filename_component(file "${file}" ABSOLUTE)
        list(APPEND files "${file}")
    endforeach()
    if(files)
        list(APPEND depends ${files})
        list(APPEND copy_commands COMMAND "${CMAKE_COMMAND}" -E copy ${files} "${stage}/")
    endif()

    set(options --library "${library_name}")
    foreach(pair PRODUCT:--product VERSION:--version TARGET_SPEC:--target-spec LEVEL:--level)
        string(REPLACE ":" ";" pair "${pair}")
        list(GET pair 0 key)
        list(GET pair 1 flag)
        if(DEFINED arg_${key})
            list(APPEND options "${flag}" "${arg_${key}}")
        endif()
    endforeach()
    if(arg_ICON)
        get_filename_component(icon "${arg_ICON}" ABSOLUTE)
        list(APPEND options --icon "${icon}")
        list(APPEND depends "${icon}")
    endif()

    add_custom_command(OUTPUT "${output}"
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${stage}"
        ${copy_commands}
        COMMAND "${CMAKE_COMMAND}" -E copy "${library_file}" "${stage}/"
        COMMAND "${MERVAX_PACK_EXECUTABLE}" build "${stage}" -o "${output}" --kit "${MERVAX_ONEFILE_KIT_DIR}"
                ${options} --quiet
        DEPENDS ${depends}
        COMMENT "Packing ${arg_TARGET} into ${output}"
        VERBATIM)
    add_custom_target(${arg_TARGET} ALL DEPENDS "${output}")
endfunction()
