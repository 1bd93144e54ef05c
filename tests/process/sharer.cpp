#include "sharer.hpp"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace harness {

bool start_sharer(int until, int timeout_ms)
{
    // Without CLONE_VM, clone is a fork that shares the table.
    const long sharer = syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (sharer == 0) {
        // Asleep all the while: the processor time of its group is the program's.
        pollfd end{until, POLLIN, 0};
        while (poll(&end, 1, timeout_ms) < 0 && errno == EINTR) {}
        _exit(0);
    }
    return sharer > 0;
}

} // namespace harness
