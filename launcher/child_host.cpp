// Writing the child host: its bytes come from the launcher's own read-only
// data (host/host_image.S), so a signature of the launcher covers them; only
// the record, found by its magic, is the run's own.
#include "launcher/child_host.h"

#include <stddef.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/child_host_slot.h"
#include "launcher/child_role.h"
#include "launcher/run_claim.h"
#include "paths/own_path.h"
#include "paths/text.h"
#include "payload/file_sink.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;
extern "C" const unsigned char mervax_child_host_image[];
extern "C" const unsigned char mervax_child_host_image_end[];

static const unsigned char slot_magic[16] = CHILD_HOST_SLOT_MAGIC_BYTES;

// The record's offset in the host's bytes; a host without one (a build
// fault) is no host to start.
static size_t find_slot(const unsigned char *image, size_t size)
{
    for (size_t at = 0; at + sizeof(child_host_slot) <= size; at += 4)
        if (memcmp(image + at, slot_magic, sizeof slot_magic) == 0)
            return at;
    abnormal_end();
}

// The optional header's Subsystem field in an image's bytes, which the
// header's own offsets place; abnormal end when they do not fit in size.
static size_t subsystem_offset(const unsigned char *image, size_t size)
{
    IMAGE_DOS_HEADER dos;
    if (size < sizeof dos)
        abnormal_end();
    memcpy(&dos, image, sizeof dos);
    size_t at = (size_t)dos.e_lfanew + 4 + sizeof(IMAGE_FILE_HEADER) + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem);
    if (dos.e_lfanew < 0 || at + sizeof(WORD) > size)
        abnormal_end();
    return at;
}

// The subsystem the packer gave this launcher: a console launcher's child
// shares its console, as the program or library it runs expects.
static WORD own_subsystem(void)
{
    // The header as the loader mapped it, read through a plain address: the
    // image base is declared as the DOS header alone.
    uintptr_t own = (uintptr_t)&__ImageBase;
    WORD subsystem = 0;
    memcpy(&subsystem,
           (const void *)(own + (uintptr_t)__ImageBase.e_lfanew + 4 + sizeof(IMAGE_FILE_HEADER) +
                          offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem)),
           sizeof subsystem);
    return subsystem;
}

static void copy_text(wchar_t *to, size_t capacity, const wchar_t *text)
{
    to[0] = 0;
    append_wide(to, text, capacity);
}

static void write_all(const unsigned char *bytes, size_t count)
{
    while (count > 0) {
        uint32_t written = 0;
        uint32_t piece = count > 0x10000000u ? 0x10000000u : (uint32_t)count;
        uint32_t error = file_sink.write_file(file_sink.context, bytes, piece, &written);
        if (error != 0)
            fail_with_os_error(FAILURE_UNPACK, error);
        bytes += written;
        count -= written;
    }
}

void write_child_host_named(const wchar_t *run_folder, const wchar_t *host_name, const wchar_t *library_path,
                            uint32_t options, uint64_t go_event, wchar_t *host_path, size_t capacity)
{
    const unsigned char *image = mervax_child_host_image;
    size_t size = (size_t)(mervax_child_host_image_end - mervax_child_host_image);
    size_t at = find_slot(image, size);

    // Large for a stack, and one run writes one host.
    static child_host_slot slot;
    memcpy(&slot, image + at, sizeof slot);
    slot.version = CHILD_HOST_SLOT_VERSION;
    slot.options = options;
    slot.go_event = go_event;
    slot.parent_pid = GetCurrentProcessId();
    if (!own_creation_time(&slot.parent_created))
        abnormal_end();
    size_t folder_units = wcslen(run_folder);
    if (wcsncmp(library_path, run_folder, folder_units) != 0 || library_path[folder_units] != L'\\')
        abnormal_end();
    slot.folder_units = (uint32_t)folder_units;
    copy_text(slot.library_path, ARRAY_UNITS(slot.library_path), library_path);
    copy_text(slot.launcher_path, ARRAY_UNITS(slot.launcher_path), own_executable_path(true));
    copy_text(slot.product, ARRAY_UNITS(slot.product), build_product_name());

    if (!join_run_path(host_path, capacity, run_folder, host_name))
        abnormal_end();
    if (!file_sink.open_file(file_sink.context, host_path))
        fail_open_for_writing(host_path);
    // The header, with the launcher's subsystem, then the bytes up to the
    // record.
    size_t subsystem_at = subsystem_offset(image, at);
    WORD subsystem = own_subsystem();
    write_all(image, subsystem_at);
    write_all((const unsigned char *)&subsystem, sizeof subsystem);
    write_all(image + subsystem_at + sizeof subsystem, at - subsystem_at - sizeof subsystem);
    write_all((const unsigned char *)&slot, sizeof slot);
    write_all(image + at + sizeof slot, size - at - sizeof slot);
    file_sink.close_file(file_sink.context);
}
