// The child's job object: creation with its limits, and the binding of a
// suspended child. Neither step is fatal: a run without a job behaves as the
// launcher did before it had one.
#include "launcher/child_job.h"

#include "platform/system_calls.h"

HANDLE create_child_job(void)
{
    // No security attributes: the handle is not inherited by the child,
    // which would otherwise keep the job open after the parent has died.
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL)
        return NULL;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // Silent breakaway: processes that the application starts are not in the
    // job, so they outlive the parent as they would outlive the application.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // A job without kill-on-close would bind the child for nothing.
        system_calls.CloseHandle(job);
        return NULL;
    }
    return job;
}

bool bind_child_to_job(HANDLE job, HANDLE process)
{
    if (job == NULL)
        return false;
    return system_calls.AssignProcessToJobObject(job, process) != 0;
}
