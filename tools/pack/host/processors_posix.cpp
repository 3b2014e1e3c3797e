// The usable processors on Linux: sched_getaffinity counts the processors
// of the process's affinity mask, which is what taskset and a container's
// cpuset narrow; hardware_concurrency counts every online processor and
// would start more compression threads than can run.
#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

#include "tools/pack/host/processors.h"

unsigned usable_processor_count()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
#endif
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? online : 1;
}
