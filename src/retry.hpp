// Every read and write of the program goes through retry(): the one place
// that knows an interrupted call is made again and a descriptor that would
// block is waited for.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/types.h>

// Waits until fd is ready for events (POLLIN or POLLOUT). Returns false,
// with errno set, on failure.
inline bool wait_ready(int fd, short events)
{
    pollfd want{fd, events, 0};
    while (poll(&want, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Makes a read-like or write-like call on fd until it gives an answer. An
// interrupted call is made again; one that would block, on a descriptor that
// whoever shares it with us set non-blocking, waits for fd to be ready first.
// Returns what the call returned, -1 with errno set on a real failure.
template <class Call>
ssize_t retry(int fd, short events, Call call)
{
    for (;;) {
        const ssize_t done = call();
        if (done >= 0)
            return done;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, events))
            continue;
        return -1;
    }
}
