#include "core/thread_name.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

namespace krel {

void nameThisThread(const char* name) noexcept {
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

void raiseThisThreadPriority() noexcept {
    // A nice value is per thread on Linux; below 0 needs CAP_SYS_NICE or a
    // raised RLIMIT_NICE, so an ordinary user usually keeps 0.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5);
}

} // namespace krel
