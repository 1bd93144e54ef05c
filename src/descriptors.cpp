#include "descriptors.hpp"

#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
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

// A word at a time: the C library's memcmp may go a byte at a time, which
// would cost a long scan through a pipe more than its reads.
bool same(const char* a, const char* b, size_t size)
{
    uint64_t differ = 0;
    size_t at = 0;
    for (; at + sizeof differ <= size; at += sizeof differ) {
        uint64_t x = 0;
        uint64_t y = 0;
        memcpy(&x, a + at, sizeof x);
        memcpy(&y, b + at, sizeof y);
        differ |= x ^ y;
    }
    for (; at < size; ++at)
        differ |= static_cast<unsigned char>(a[at] ^ b[at]);
    return differ == 0;
}

int take_checked(
    const char* looked, size_t size, char* scratch, ssize_t (*take_now)(int fd, char*, size_t), int fd)
{
    // A record, or a signal, may cut a take short: go on with the rest.
    for (size_t done = 0; done < size;) {
        const ssize_t got = restart([&] { return take_now(fd, scratch, size - done); });
        if (got < 0)
            return errno;
        if (got == 0 || !same(scratch, looked + done, static_cast<size_t>(got)))
            return taken_by_another;
        done += static_cast<size_t>(got);
    }
    return 0;
}
