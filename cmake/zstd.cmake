# zstd's static builds: scripts/deps.sh installs each once per machine, in a
# folder named by the zstd version and a digest of its compiler and flags,
# and says where (deps.sh --where). A cache variable that names a folder
# (MERVAX_ZSTD_DIR, MERVAX_ZSTD_HOST_DIR, MERVAX_ZSTD_PACK_DIR) takes another
# build of the same layout: the library and include/.

# Sets each variable of the pairs VARIABLE VARIANT to its cache value when
# one is given, else to the folder of the installed variant.
function(mervax_zstd_dirs)
    set(variables)
    set(variants)
    while(ARGN)
        list(POP_FRONT ARGN variable variant)
        if(${variable})
            set(${variable} "${${variable}}" PARENT_SCOPE)
        else()
            list(APPEND variables ${variable})
            list(APPEND variants ${variant})
        endif()
    endwhile()
    if(NOT variants)
        return()
    endif()
    # Configured again when the script changes: a flag it changes names
    # another folder.
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        "${CMAKE_SOURCE_DIR}/scripts/deps.sh")
    execute_process(COMMAND sh "${CMAKE_SOURCE_DIR}/scripts/deps.sh" --where ${variants}
        OUTPUT_VARIABLE folders OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "scripts/deps.sh could not say where zstd is installed")
    endif()
    string(REPLACE "\n" ";" folders "${folders}")
    foreach(variable folder IN ZIP_LISTS variables folders)
        if(NOT EXISTS "${folder}/include/zstd.h")
            message(FATAL_ERROR "zstd's build is not installed in ${folder}: run 'make deps'")
        endif()
        set(${variable} "${folder}" PARENT_SCOPE)
    endforeach()
endfunction()
