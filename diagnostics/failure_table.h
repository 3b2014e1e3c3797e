// Every failure the launcher reports, as one table: the text it prints, the
// stream it takes, the form around the text and the status the process ends
// with. Plain C++ without platform calls: the failure forms read it, one unit
// test pins its texts, and the other tests on either side build their
// expected lines from it.
#pragma once

#include <stdint.h>

// Exit code of every reported failure that ends in an orderly exit.
inline constexpr uint32_t FAILURE_EXIT_CODE = 2;
// Status left by the abnormal end: the status the system reports for a
// fail-fast, so it can never be mistaken for exit code 2 or an orderly exit.
inline constexpr uint32_t ABNORMAL_END_STATUS = 0xC0000409u;
// Status of a run that a console event ended: a child ended by the clean-up
// reports the system's status for an interruption, so an interrupted run
// never reads as a success.
inline constexpr uint32_t TERMINATED_CHILD_STATUS = 0xC000013Au;

enum failure : unsigned char {
    FAILURE_PAYLOAD_HEADER,
    FAILURE_PAYLOAD_DECODE,
    FAILURE_MEMORY,
    FAILURE_SIGNAL_HANDLER,
    FAILURE_ENTRY_POINT,
    FAILURE_TARGET_EXISTS,
    FAILURE_TARGET_NOT_CREATED,
    FAILURE_LOAD_LIBRARY,
    FAILURE_LAUNCH_CHILD,
    FAILURE_UNPACK,
    FAILURE_OPEN_FOR_WRITING,
    FAILURE_SPEC_EXPANSION,
    FAILURE_TARGET_NOT_FROM_RUN,
    FAILURE_HOST_NOT_FROM_PARENT,
    FAILURE_PATH_TOO_LONG,
    FAILURE_TOKEN_UNREADABLE,
    FAILURE_TARGET_UNPROTECTED,
    FAILURE_CACHE_NOT_READY,
    FAILURE_KINDS,
};

enum failure_stream : unsigned char {
    FAILURE_STANDARD_OUTPUT,
    FAILURE_STANDARD_ERROR,
};

enum failure_form : unsigned char {
    // fail: the text and a line end.
    FAILURE_FORM_FIXED,
    // fail_with_os_error: the text, a blank, then "([Error CODE] SYSTEM TEXT)"
    // and a line end (print_os_error).
    FAILURE_FORM_OS_ERROR,
    // fail_open_for_writing, fail_spec_expansion, fail_target_exists,
    // fail_target_not_from_run, fail_target_unprotected: the text is a
    // format with one "%ls", the
    // path or path spec, and ends in its own line end.
    FAILURE_FORM_QUOTED_TEXT,
    // fail_quoting_os_error: the text is a format with one "%ls", the path,
    // without a line end; the OS-error form's "([Error CODE] SYSTEM TEXT)"
    // and the line end follow it.
    FAILURE_FORM_QUOTED_OS_ERROR,
};

struct failure_definition {
    failure which; // its own index, so that the table's order is checked
    const char *text;
    failure_form form;
    failure_stream stream;
    uint32_t status; // FAILURE_EXIT_CODE, or ABNORMAL_END_STATUS for the abnormal end
};

inline constexpr failure_definition failure_table[FAILURE_KINDS] = {
    // The payload's header or index fails a consistency test, an entry's
    // full path is too long, or the parent meets a second string.
    {FAILURE_PAYLOAD_HEADER, "Error, couldn't find attached data header.", FAILURE_FORM_FIXED,
     FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
    // The decoder reports an error, or the stream runs out before an entry's end.
    {FAILURE_PAYLOAD_DECODE, "Error, couldn't decode attached data.", FAILURE_FORM_FIXED, FAILURE_STANDARD_OUTPUT,
     FAILURE_EXIT_CODE},
    // The decoder's output buffer or context cannot be allocated.
    {FAILURE_MEMORY, "Error, couldn't allocate memory.", FAILURE_FORM_FIXED, FAILURE_STANDARD_OUTPUT,
     FAILURE_EXIT_CODE},
    // The parent's SetConsoleCtrlHandler fails.
    {FAILURE_SIGNAL_HANDLER, "Error, failed to register signal handler.", FAILURE_FORM_FIXED,
     FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
    // The application library exports no run_code.
    {FAILURE_ENTRY_POINT, "Error, DLL entry point not found.", FAILURE_FORM_FIXED, FAILURE_STANDARD_OUTPUT,
     FAILURE_EXIT_CODE},
    // Something already holds the target directory's name: the parent takes
    // only a directory that it has just made itself. Standard error, as a
    // refusal that guards the run's folder; the folder's full path is quoted.
    {FAILURE_TARGET_EXISTS, "Error, target directory '%ls' already exists.\n", FAILURE_FORM_QUOTED_TEXT,
     FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // The target directory cannot be made for another reason than its name
    // being taken; its full path is quoted.
    {FAILURE_TARGET_NOT_CREATED, "Error, couldn't create target directory '%ls'.", FAILURE_FORM_QUOTED_OS_ERROR,
     FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // LoadLibraryExW of the application library fails, or the child cannot
    // narrow the process's library search to the run folder and the system
    // folder before it.
    {FAILURE_LOAD_LIBRARY, "Error, load DLL.", FAILURE_FORM_OS_ERROR, FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // CreateProcessW of the child fails (the text has no final period).
    {FAILURE_LAUNCH_CHILD, "Error, couldn't launch child", FAILURE_FORM_OS_ERROR, FAILURE_STANDARD_ERROR,
     FAILURE_EXIT_CODE},
    // WriteFile of a piece of an entry fails or makes no progress.
    {FAILURE_UNPACK, "Error, couldn't unpack file to target path.", FAILURE_FORM_OS_ERROR, FAILURE_STANDARD_ERROR,
     FAILURE_EXIT_CODE},
    // CreateFileW of an entry's file fails; the full path is quoted.
    {FAILURE_OPEN_FOR_WRITING, "Error, failed to open '%ls' for writing.\n", FAILURE_FORM_QUOTED_TEXT,
     FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // A path spec cannot be expanded; the spec is quoted as written.
    {FAILURE_SPEC_EXPANSION, "Error, couldn't runtime expand spec '%ls'.\n", FAILURE_FORM_QUOTED_TEXT,
     FAILURE_STANDARD_ERROR, ABNORMAL_END_STATUS},
    // The child finds its target directory without the protection and the
    // marker its parent gives the folder, and loads nothing from it.
    {FAILURE_TARGET_NOT_FROM_RUN, "Error, target directory '%ls' was not made by this run.\n",
     FAILURE_FORM_QUOTED_TEXT, FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // The child host was started by another process than its launcher (and
    // not by the application from inside the run folder), or carries no
    // parent's record: it runs nothing.
    {FAILURE_HOST_NOT_FROM_PARENT, "Error, child host was not started by its launcher.", FAILURE_FORM_FIXED,
     FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
    // An entry's full path does not fit the path buffers: the open's own
    // message, with the system's reason for a name that is too long, since
    // the payload is as it was packed and the folder it goes into is to blame.
    {FAILURE_PATH_TOO_LONG, "Error, failed to open '%ls' for writing.", FAILURE_FORM_QUOTED_OS_ERROR,
     FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // The process's own token (its user and elevation) cannot be read, so
    // the run folder's rights cannot be set: no folder is tried.
    {FAILURE_TOKEN_UNREADABLE, "Error, couldn't read own access token.", FAILURE_FORM_OS_ERROR,
     FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // An elevated parent's run folder lies on a volume that keeps no owner
    // or DACL (FAT32, exFAT): nothing would keep the user's unelevated
    // processes from changing what the elevated child loads.
    {FAILURE_TARGET_UNPROTECTED,
     "Error, couldn't protect target directory '%ls' (its volume keeps no access control).\n",
     FAILURE_FORM_QUOTED_TEXT, FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
    // A cached run's folder neither proves to be this build's nor can be
    // made again beside it.
    {FAILURE_CACHE_NOT_READY, "Error, couldn't prepare the cached folder.", FAILURE_FORM_OS_ERROR,
     FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
};

constexpr bool failure_table_in_order(void)
{
    for (unsigned i = 0; i < FAILURE_KINDS; i++)
        if (failure_table[i].which != i)
            return false;
    return true;
}
static_assert(failure_table_in_order(), "failure_table is indexed by failure");
