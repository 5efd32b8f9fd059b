#include "app/open_files.h"

#include "config/log.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace krel {

void raiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur == limit.rlim_max) return;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    }
    logLine(fmt::format("Dateilimit: nicht erhöht ({})", std::strerror(errno)));
}

} // namespace krel
