// The child host's role decision: whether the process that created this one
// is the parent that wrote the host into its run folder, a process of the
// application running from that folder, or anything else. The launcher
// itself is always a parent and decides nothing.
#pragma once

#include <stdint.h>
#include <windows.h>

// What the parent wrote about itself into the host's record
// (child_host_slot.h), and the run folder in canonical form.
struct host_parent {
    uint32_t pid;
    uint64_t created;              // FILETIME of the parent's creation
    const wchar_t *launcher_path;  // canonical (own_executable_path(true) in the parent)
    // Canonical, no trailing backslash; NULL for the folder of this
    // process's own image, found only when the creator is not the parent.
    const wchar_t *run_folder;
};

enum host_role {
    // Created by the parent itself: the run's child.
    HOST_ROLE_CHILD,
    // Created by a process whose image lies in the run folder: the
    // application starting its own module again, another instance of it.
    HOST_ROLE_APPLICATION_INSTANCE,
    // Anything else: whoever starts it, with whatever environment.
    HOST_ROLE_REFUSED,
};

// Asks the system which process created this one and compares that
// process's id, creation time and image with parent. The environment is
// never read; every failure on the way means HOST_ROLE_REFUSED.
host_role decide_host_role(const host_parent *parent);

// This process's creation time (FILETIME); false when it cannot be read.
bool own_creation_time(uint64_t *time);
