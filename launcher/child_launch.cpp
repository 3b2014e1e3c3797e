// The child launch: the parent's command line split with the system's
// splitting rules, element 0 replaced by the module path (or the program's), quoted
// back so that the same splitter undoes it, and the child's image in the run
// folder started with the parent's handles and environment, in the job that
// ends it with the parent from its creation where the system can (else bound
// while suspended), and suspended until its handle is the clean-up's.
#include "launcher/child_launch.h"

#include <windows.h>

#include "diagnostics/failure.h"
#include "launcher/child_job.h"
#include "launcher/cleanup.h"
#include "paths/command_line_split.h"
#include "paths/text.h"
#include "platform/system_calls.h"

wchar_t child_command_line[CHILD_COMMAND_LINE_UNITS];
static wchar_t launcher_module_path[PAYLOAD_FULL_PATH_MAX_UNITS];
static size_t command_line_length;
// The parent's own command line taken apart; main thread only.
static wchar_t split_text[SPLIT_TEXT_UNITS];
static wchar_t *split_elements[SPLIT_ELEMENTS_MAX];

static void append_command_unit(wchar_t unit)
{
    // The unit and the terminator must fit; a cut command line is never
    // started. The system refuses a longer one with this error as well.
    if (command_line_length + 2 > CHILD_COMMAND_LINE_UNITS)
        fail_with_os_error(FAILURE_LAUNCH_CHILD, ERROR_FILENAME_EXCED_RANGE);
    child_command_line[command_line_length++] = unit;
    child_command_line[command_line_length] = 0;
}

static void append_backslashes(size_t count)
{
    for (size_t i = 0; i < count; i++)
        append_command_unit(L'\\');
}

static bool needs_quotes(const wchar_t *element)
{
    if (element[0] == 0)
        return true;
    for (; *element != 0; element++)
        if (*element == L' ' || *element == L'\t' || *element == L'\n' || *element == L'\v' || *element == L'"')
            return true;
    return false;
}

void build_child_command_line(wchar_t **arguments, int count)
{
    command_line_length = 0;
    child_command_line[0] = 0;
    for (int i = 0; i < count; i++) {
        const wchar_t *element = arguments[i];
        if (i > 0)
            append_command_unit(L' ');
        if (!needs_quotes(element)) {
            for (; *element != 0; element++)
                append_command_unit(*element);
            continue;
        }
        append_command_unit(L'"');
        size_t backslashes = 0;
        for (; *element != 0; element++) {
            if (*element == L'\\') {
                backslashes++;
            } else if (*element == L'"') {
                append_backslashes(2 * backslashes + 1);
                append_command_unit(L'"');
                backslashes = 0;
            } else {
                append_backslashes(backslashes);
                append_command_unit(*element);
                backslashes = 0;
            }
        }
        append_backslashes(2 * backslashes);
        append_command_unit(L'"');
    }
}

static void close_child_handles(PROCESS_INFORMATION *process, HANDLE job)
{
    if (process->hThread != NULL)
        system_calls.CloseHandle(process->hThread);
    system_calls.CloseHandle(process->hProcess);
    if (job != NULL)
        system_calls.CloseHandle(job);
}

// A child that was started but cannot be let run: ended before it ran, and
// the launch fails with the reason.
[[noreturn]] static void abandon_suspended_child(PROCESS_INFORMATION *process, HANDLE job, DWORD error)
{
    system_calls.TerminateProcess(process->hProcess, TERMINATED_CHILD_STATUS);
    close_child_handles(process, job);
    fail_with_os_error(FAILURE_LAUNCH_CHILD, error);
}

// Room for a list of one attribute: the system asks for 48 bytes on x86-64.
#define ATTRIBUTE_LIST_BYTES 128

// Starts the child suspended. Where the system has the job-list attribute
// the child is in `job` from its creation, so that no instant exists in
// which a parent killed meanwhile leaves it outside; *bound says whether it
// is. A system without the attribute, or one that refuses the job there
// (an enclosing job, say), starts it as before: suspended and unbound, for
// the caller to bind. False, with the error, when no child was started.
static bool create_suspended_child(const wchar_t *image, HANDLE job, STARTUPINFOW *startup,
                                   PROCESS_INFORMATION *process, bool *bound, DWORD *error)
{
    STARTUPINFOEXW extended = {};
    extended.StartupInfo = *startup;
    union {
        unsigned char bytes[ATTRIBUTE_LIST_BYTES];
        void *alignment;
    } list;
    SIZE_T list_size = sizeof list.bytes;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = (LPPROC_THREAD_ATTRIBUTE_LIST)list.bytes;
    bool with_list = job != NULL && system_calls.InitializeProcThreadAttributeList(attributes, 1, 0, &list_size);
    bool list_made = with_list;
    with_list = with_list && system_calls.UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                                                    &job, sizeof job, NULL, NULL);
    bool started = false;
    for (;;) {
        DWORD flags = CREATE_SUSPENDED | NORMAL_PRIORITY_CLASS;
        if (with_list) {
            extended.StartupInfo.cb = sizeof extended;
            extended.lpAttributeList = attributes;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        } else {
            extended.StartupInfo.cb = sizeof extended.StartupInfo;
            extended.lpAttributeList = NULL;
        }
        started = system_calls.CreateProcessW(image, child_command_line, NULL, NULL, TRUE, flags, NULL,
                                              NULL, &extended.StartupInfo, process) != 0;
        if (started || !with_list)
            break;
        with_list = false;
    }
    if (!started)
        *error = GetLastError();
    if (list_made)
        DeleteProcThreadAttributeList(attributes);
    *bound = started && with_list;
    return started;
}

// A copy of the folder's hold in the child's own handle table, closed by the
// system when the child ends, whatever the parent does meanwhile. The hold
// is taken out of the record for the copy, so that a clean-up on the other
// thread cannot close it meanwhile; one that comes then finds the folder
// held and tries again after its pause. A child without the copy could
// outlive the parent in a folder that a sweep may take from under it, so a
// copy that cannot be made fails the launch (the error returned; 0 when the
// copy is made, or there is no hold to copy since a clean-up took it).
static DWORD hold_folder_in_child(run_state *run, HANDLE child)
{
    HANDLE hold = take_hold_from_cleanup(run);
    if (hold == NULL)
        return ERROR_SUCCESS;
    HANDLE in_child = NULL;
    DWORD error = ERROR_SUCCESS;
    if (!system_calls.DuplicateHandle(GetCurrentProcess(), hold, child, &in_child, 0, FALSE, DUPLICATE_SAME_ACCESS))
        error = GetLastError();
    hand_hold_to_cleanup(run, hold);
    return error;
}

bool start_child(run_state *run, const wchar_t *image, const wchar_t *argument0, running_child *child)
{
    if (launcher_module_path[0] == 0) {
        DWORD length = GetModuleFileNameW(NULL, launcher_module_path, PAYLOAD_FULL_PATH_MAX_UNITS);
        // A cut path would start some other file.
        if (length == 0 || length >= PAYLOAD_FULL_PATH_MAX_UNITS)
            abnormal_end();
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    // The buffers hold any command line the system can give; the child
    // cannot be started with the parent's arguments otherwise.
    int count = split_command_line(GetCommandLineW(), split_text, ARRAY_UNITS(split_text), split_elements,
                                   ARRAY_UNITS(split_elements));
    if (count < 1)
        abnormal_end();
    child_command_line[0] = 0;
    split_elements[0] = argument0 != NULL ? const_cast<wchar_t *>(argument0) : launcher_module_path;
    build_child_command_line(split_elements, count);

    // Interrupted while extracting: no child is started into a folder that the
    // handler is removing, and the run does not end as a success.
    if (run_flag_set(&run->interrupted))
        return false;
    HANDLE job = create_child_job();
    PROCESS_INFORMATION process = {};
    bool bound = false;
    DWORD start_error = ERROR_SUCCESS;
    if (!create_suspended_child(image, job, &startup, &process, &bound, &start_error)) {
        if (job != NULL)
            system_calls.CloseHandle(job);
        fail_with_os_error(FAILURE_LAUNCH_CHILD, start_error);
    }
    // Nothing of the child has run yet. Unbound (the system refused a job,
    // or the launcher's own job allows none inside it) it runs as it would
    // without one; it then holds the folder itself, so that no sweep takes
    // the folder from under it should it outlive the parent.
    if (!bound && !bind_child_to_job(job, process.hProcess)) {
        if (job != NULL)
            system_calls.CloseHandle(job);
        job = NULL;
        DWORD error = hold_folder_in_child(run, process.hProcess);
        if (error != ERROR_SUCCESS)
            abandon_suspended_child(&process, job, error);
    }

    // The console handler gets a handle of its own, so neither thread can use
    // a handle that the other has closed. Without one the handler could not
    // end the child: a child that cannot be handed over is never resumed.
    HANDLE shared = NULL;
    if (!system_calls.DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &shared, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS))
        abandon_suspended_child(&process, job, GetLastError());
    hand_child_to_cleanup(run, shared);
    // An event from here on finds the handle; one that came before the handle
    // was there is seen here (run_state.h), and the child, which never ran,
    // is ended at once.
    if (run_flag_set(&run->interrupted)) {
        system_calls.TerminateProcess(process.hProcess, TERMINATED_CHILD_STATUS);
        HANDLE unused = take_child_from_cleanup(run);
        if (unused != NULL)
            system_calls.CloseHandle(unused);
        close_child_handles(&process, job);
        return false;
    }
    if (system_calls.ResumeThread(process.hThread) == (DWORD)-1) {
        DWORD error = GetLastError();
        HANDLE unused = take_child_from_cleanup(run);
        if (unused != NULL)
            system_calls.CloseHandle(unused);
        abandon_suspended_child(&process, job, error);
    }
    system_calls.CloseHandle(process.hThread);
    process.hThread = NULL;
    child->process = process;
    child->job = job;
    return true;
}

uint32_t wait_for_child(run_state *run, running_child *child)
{
    PROCESS_INFORMATION process = child->process;
    HANDLE job = child->job;
    system_calls.WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!system_calls.GetExitCodeProcess(process.hProcess, &exit_code))
        exit_code = 1;
    // Before the handle leaves the record: a console handler that finds no
    // handle there finds the code.
    publish_child_exit(run, exit_code);
    HANDLE unused = take_child_from_cleanup(run);
    if (unused != NULL)
        system_calls.CloseHandle(unused);
    // The child has ended; closing the job ends nothing more, since the
    // application's own processes broke away from it.
    close_child_handles(&process, job);
    return exit_code;
}

uint32_t launch_child(run_state *run, const wchar_t *image, const wchar_t *argument0)
{
    running_child child;
    if (!start_child(run, image, argument0, &child))
        return TERMINATED_CHILD_STATUS;
    return wait_for_child(run, &child);
}

void end_unneeded_child(run_state *run, running_child *child)
{
    system_calls.TerminateProcess(child->process.hProcess, TERMINATED_CHILD_STATUS);
    system_calls.WaitForSingleObject(child->process.hProcess, INFINITE);
    HANDLE unused = take_child_from_cleanup(run);
    if (unused != NULL)
        system_calls.CloseHandle(unused);
    close_child_handles(&child->process, child->job);
}
