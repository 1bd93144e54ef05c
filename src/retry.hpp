// Every call of the program that may be interrupted or would block goes
// through here: an interrupted call is made again, and a descriptor that
// would block is waited for.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>

// How many interruptions in a row a call is made again after. A signal
// interrupts a call once, a stop and continue once; one interrupted this
// often is refused, by a filter say, and made again would only spin.
inline constexpr int most_interruptions = 500;

// Makes a call again while a signal interrupts it: poll, connect, tee and
// the like. Returns what the call last returned: -1 with errno EINTR once
// it was interrupted most_interruptions times in a row, as a refusal.
template <class Call>
auto repeat_if_interrupted(Call call)
{
    for (int interrupted = 1;; ++interrupted) {
        const auto done = call();
        if (done != -1 || errno != EINTR || interrupted == most_interruptions)
            return done;
    }
}

// Waits until fd is ready for events (POLLIN or POLLOUT). Under a
// descriptor limit of 0, poll refuses even one descriptor; select does not
// count them against the limit. Returns 0, or -1 with errno set.
inline int wait_ready(int fd, short events)
{
    pollfd want{fd, events, 0};
    if (repeat_if_interrupted([&] { return poll(&want, 1, -1); }) >= 0)
        return 0;
    if (errno != EINVAL || fd < 0 || fd >= FD_SETSIZE)
        return -1;
    const int ready = repeat_if_interrupted([&] {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        return select(fd + 1, (events & POLLIN) != 0 ? &set : nullptr,
            (events & POLLOUT) != 0 ? &set : nullptr, nullptr, nullptr);
    });
    return ready >= 0 ? 0 : -1;
}

// Makes a read-like or write-like call on fd until it gives an answer. An
// interrupted call is made again; one that would block, on a descriptor that
// whoever shares it with us set non-blocking, waits for fd to be ready first.
// Returns what the call returned, -1 with errno set on a real failure.
template <class Call>
ssize_t repeat_until_ready(int fd, short events, Call call)
{
    for (;;) {
        const ssize_t done = repeat_if_interrupted(call);
        if (done >= 0)
            return done;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, events) == 0)
            continue;
        return -1;
    }
}
