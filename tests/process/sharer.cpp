#include "sharer.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace harness {

bool lock_with_a_sharer(int fd, off_t first, off_t last, int until, int timeout_ms)
{
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = first;
    l.l_len = last - first + 1;
    if (fcntl(fd, F_SETLK, &l) != 0)
        return false;
    // Without CLONE_VM, clone is a fork that shares the table.
    const long sharer = syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (sharer < 0)
        return false;
    if (sharer == 0) {
        // Asleep all the while: the processor time of its group is the program's.
        pollfd end{until, POLLIN, 0};
        while (poll(&end, 1, timeout_ms) < 0 && errno == EINTR) {}
        _exit(0);
    }
    return true;
}

} // namespace harness
