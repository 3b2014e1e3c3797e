# The build's check that the launcher calls every function of the system-call
# table through the table (platform/system_calls.h): a direct call would be
# one that a test faulting the call, the stress tests' call watch and the
# benchmark's trace never see. Run as a build step over the launcher's
# compiled objects, so that every form of a direct call counts (a call, an
# address taken, a macro such as CreateFile, a helper inlined from a header)
# and comments do not. Fails the build, naming each object and function.
#
#   cmake -DNM=... -DTABLE_HEADER=platform/system_calls.h -DSTAMP=... \
#         -DOBJECTS="a.obj;b.obj" -P tabled_calls_only.cmake
#
# The names are the table's own slots, read from its header, so that a new
# slot is checked from its first day. The table's own file is not among the
# objects: it is the one place that names the system's functions.
cmake_policy(SET CMP0007 NEW)
file(READ "${TABLE_HEADER}" header)
# Comments first, since they may hold braces; then each slot's declaration
# ends in its name and a semicolon (each match keeps its semicolon, which
# splits off an empty item).
string(REGEX REPLACE "//[^\n]*" "" header "${header}")
string(REGEX MATCH "struct system_call_table {[^}]*}" table "${header}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*;" names "${table}")
list(FILTER names EXCLUDE REGEX "^$")
list(LENGTH names name_count)
if(name_count EQUAL 0)
    message(FATAL_ERROR "no slot of the system-call table found in ${TABLE_HEADER}")
endif()

set(found)
foreach(object IN LISTS OBJECTS)
    execute_process(COMMAND "${NM}" --undefined-only "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_status)
    if(NOT nm_status EQUAL 0)
        message(FATAL_ERROR "${NM} could not read ${object}")
    endif()
    # An import of NAME is referenced as __imp_NAME (dllimport) or as NAME
    # itself (the import library's stub).
    foreach(name IN LISTS names)
        if(symbols MATCHES "[ \t]U (__imp_)?${name}\n")
            list(APPEND found "${object}: calls ${name} directly, not as system_calls.${name}")
        endif()
    endforeach()
endforeach()
if(found)
    list(JOIN found "\n" text)
    message(FATAL_ERROR "${text}")
endif()
file(TOUCH "${STAMP}")
