// The job object that ties the application's process to the parent: when the
// parent's last handle to the job closes, by its normal end, by
// TerminateProcess or because its process was killed, the system ends the
// child. Starting, publishing and resuming the child are the caller's.
#pragma once

#include <windows.h>

// A job that ends the processes bound to it when its last handle closes and
// lets every process they start break away silently, so that only the
// application's own process is bound. The handle is not inheritable: a child
// holding one would keep the job alive. NULL when the system refuses a job;
// the run then goes on without one.
HANDLE create_child_job(void);

// Binds `process`, started with CREATE_SUSPENDED and not yet resumed, to
// `job` (from create_child_job, or NULL). False when there is no job or the
// system refuses the binding, as it does inside an enclosing job that allows
// no nesting: the child then runs unbound, as it would without a job.
bool bind_child_to_job(HANDLE job, HANDLE process);
