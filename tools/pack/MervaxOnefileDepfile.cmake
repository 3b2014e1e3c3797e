# Run by mervax_add_onefile after each pack (cmake -P, the source folders
# as the arguments after the script): writes DEPFILE, in which OUTPUT
# depends on each source folder, every folder below it and every file in
# them, so that a file added, removed or changed there packs again, and
# then on what the packer read (PACK_DEPFILE, a rule of its own).
foreach(var OUTPUT PACK_DEPFILE DEPFILE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "MervaxOnefileDepfile: -D${var}=... is required")
    endif()
endforeach()

# A path as a Make-style depfile holds it.
function(_mervax_depfile_word path out)
    string(REPLACE "$" "$$" path "${path}")
    string(REPLACE " " "\\ " path "${path}")
    string(REPLACE "#" "\\#" path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

_mervax_depfile_word("${OUTPUT}" target)
set(text "${target}:")
# The arguments after the script's path are the folders.
math(EXPR last "${CMAKE_ARGC} - 1")
set(first_folder ${CMAKE_ARGC})
foreach(i RANGE ${last})
    if(CMAKE_ARGV${i} STREQUAL "-P")
        math(EXPR first_folder "${i} + 2")
        break()
    endif()
endforeach()
if(first_folder LESS_EQUAL last)
    foreach(i RANGE ${first_folder} ${last})
        set(folder "${CMAKE_ARGV${i}}")
        file(GLOB_RECURSE paths LIST_DIRECTORIES true "${folder}/*")
        list(SORT paths)
        foreach(path IN ITEMS "${folder}" LISTS paths)
            _mervax_depfile_word("${path}" word)
            string(APPEND text " \\\n  ${word}")
        endforeach()
    endforeach()
endif()
file(READ "${PACK_DEPFILE}" packed)
file(WRITE "${DEPFILE}.new" "${text}\n${packed}")
file(RENAME "${DEPFILE}.new" "${DEPFILE}")
