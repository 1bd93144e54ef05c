#include "descriptors.hpp"

#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

int take_checked(
    const char* looked, size_t size, char* scratch, ssize_t (*take_now)(int fd, char*, size_t), int fd)
{
    // A record, or a signal, may cut a take short: go on with the rest.
    for (size_t done = 0; done < size;) {
        const ssize_t got = restart([&] { return take_now(fd, scratch, size - done); });
        if (got < 0)
            return errno;
        if (got == 0 || memcmp(scratch, looked + done, static_cast<size_t>(got)) != 0)
            return taken_by_another;
        done += static_cast<size_t>(got);
    }
    return 0;
}
