// The record through which a parent tells the child host what it must not
// take from its environment: the one definition that the host (which
// carries it, empty, in its read-only data) and the parent (which fills it
// in the copy it writes into the run folder) both include.
#pragma once

#include <stdint.h>

#include "payload/format.h"

// Sixteen bytes that occur once in the host's image, at the start of the
// record: the parent finds the record in the host's bytes by them. The zero
// byte and the bytes above 0x7F keep text and code from forming them.
#define CHILD_HOST_SLOT_MAGIC_BYTES \
    {'M', 'E', 'R', 'V', 'A', 'X', '-', 'H', 'O', 'S', 'T', 0x00, 0xA5, 0x3C, 0xE1, 0x6B}
#define CHILD_HOST_SLOT_VERSION 2u

// The product text as the version resource holds it: at most 1023 units
// (the packer's limit) and the terminator.
#define CHILD_HOST_PRODUCT_UNITS 1024

// Every text ends with a NUL inside its array; integers are the host's own
// (x86-64, little-endian), since the parent and the host are built together.
struct child_host_slot {
    uint8_t magic[16];
    uint32_t version;    // CHILD_HOST_SLOT_VERSION; 0 in an unfilled host
    uint32_t options;    // the launcher descriptor's launcher_option bits
    uint32_t parent_pid; // the parent's process id
    uint32_t folder_units; // the run folder: the first units of library_path
    uint64_t parent_created; // the parent's creation time (FILETIME)
    // The value of the parent's go event in the child, which inherits it at
    // the same value: the host that the parent started itself waits for it
    // (or for the parent's end) before it loads anything, since the parent
    // may still be writing the payload. 0: the payload was complete before
    // the host was started, and it waits for nothing.
    uint64_t go_event;
    // The application library's full path inside the run folder.
    wchar_t library_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    // The launcher's own path, resolved and shortened as own_executable_path
    // gives it, which the parent's image must match.
    wchar_t launcher_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    // What PRODUCT yields in the parent: the marker's tie is made over it.
    wchar_t product[CHILD_HOST_PRODUCT_UNITS];
};

#define CHILD_HOST_SLOT_PREBUILT {CHILD_HOST_SLOT_MAGIC_BYTES, 0, 0, 0, 0, 0, 0, {0}, {0}, {0}}
