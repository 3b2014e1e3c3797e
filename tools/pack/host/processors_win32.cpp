// The usable processors on Windows: the process's affinity mask, which a
// job object or start /affinity narrows; beyond one processor group (more
// than 64 processors) the mask covers the current group only, so every
// active processor is counted instead.
#include <windows.h>

#include "tools/pack/host/processors.h"

unsigned usable_processor_count()
{
    if (GetActiveProcessorGroupCount() <= 1) {
        DWORD_PTR process_mask = 0, system_mask = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
            unsigned count = 0;
            for (DWORD_PTR m = process_mask; m != 0; m &= m - 1)
                count++;
            return count;
        }
    }
    const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? static_cast<unsigned>(active) : 1;
}
