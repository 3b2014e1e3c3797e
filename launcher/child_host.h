// The child host in the run folder: the parent writes it there from the
// copy it carries in its own read-only data, with its record filled for
// this run, and starts it as its child. Writing is one step of its own, so
// that a folder made before (a cached one) can be given its host as well.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes the host as host_name (RUN_HOST_NAME, or a cached run's own name:
// a run of a shared, cached folder writes a host of its own) directly into
// run_folder through the file sink (the same rights as every file there,
// closed and removed by the failure clean-up), its record naming this
// process as the parent, library_path (which lies inside run_folder) as the
// library, options as the launcher options and go_event (0 for none) as
// the value of the go event that the host, started before the payload is
// complete, inherits and waits for; its full path goes into host_path
// (capacity units). A file that cannot be created or written ends the run
// as an entry's would; a path that does not fit ends it abnormally.
void write_child_host_named(const wchar_t *run_folder, const wchar_t *host_name, const wchar_t *library_path,
                            uint32_t options, uint64_t go_event, wchar_t *host_path, size_t capacity);
