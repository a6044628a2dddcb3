/*
 * Counts the CPUs the scheduler allows here, falling back to the hardware's count and then to 1.
 */
#include "backup/worker_count.h"

#include <sched.h>
#include <thread>

namespace ward::core::backup {

unsigned backup_worker_count()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        int count = CPU_COUNT(&allowed);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    // Reached when the affinity call fails or its set is empty; hardware_concurrency answers 0
    // when it cannot tell.
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

} // namespace ward::core::backup
