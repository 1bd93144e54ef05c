// Sleeping in line: until a holder ends, the input has something to read,
// or a pause goes by.
#include "sleeping.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

timespec timespec_of(int64_t ns)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return t;
}

// A filter may refuse nanosleep; then select sleeps instead, as a wait that
// does not sleep would spin.
void sleep_for(int64_t ns)
{
    timespec pause = timespec_of(ns);
    if (nanosleep(&pause, nullptr) == 0 || errno == EINTR)
        return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    tv.tv_usec = static_cast<suseconds_t>(ns % 1'000'000'000 / 1000);
    (void)select(0, nullptr, nullptr, nullptr, &tv);
}

// A pidfd of `pid`, or -1; `gone` where no such process is left.
int watched(pid_t pid, bool& gone)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    gone = fd < 0 && errno == ESRCH;
    return fd;
}

void close_if_open(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

Idle wait_blind(int input, int64_t pause_ns, int64_t idle_ns)
{
    // While the input has nothing to read, no one ahead can take a number,
    // so the line moves only when a holder ends: the wait is a ppoll on the
    // input, which data that comes, or its end, cuts short.
    pollfd in = {input, POLLIN, 0};
    const timespec now{};
    if (input >= 0 && ppoll(&in, 1, &now, nullptr) == 0) {
        const timespec idle = timespec_of(idle_ns);
        const int ready = ppoll(&in, 1, &idle, nullptr);
        if (ready > 0)
            return Idle::data_came;
        if (ready == 0)
            return Idle::stayed_empty;
        if (errno == EINTR)
            return Idle::paused;
    }
    if (pause_ns > 0)
        sleep_for(pause_ns);
    return Idle::paused;
}

Waited wait_for(Watch& watch, pid_t holder, pid_t ahead, int64_t pause_ns)
{
    // A pidfd is readable once its process has ended, and the process's
    // locks go with it as a rule. A pid with no process has ended already.
    bool gone = false;
    if (watch.pid != holder) {
        close_if_open(watch.fd);
        watch.pid = holder;
        watch.fd = watched(holder, gone);
        if (gone)
            return Waited::ended;
    }
    if (watch.ahead_pid != ahead) {
        close_if_open(watch.ahead_fd);
        watch.ahead_pid = ahead;
        watch.ahead_fd = ahead > 0 ? watched(ahead, gone) : -1;
        if (gone)
            return Waited::ahead_ended;
    }
    if (watch.fd >= 0) {
        pollfd ended[2] = {{watch.fd, POLLIN, 0}, {watch.ahead_fd, POLLIN, 0}};
        const timespec pause = timespec_of(pause_ns);
        const int ready = ppoll(ended, watch.ahead_fd >= 0 ? 2 : 1, &pause, nullptr);
        if (ready > 0)
            return (ended[0].revents & POLLIN) != 0 ? Waited::ended : Waited::ahead_ended;
        if (ready == 0 || errno == EINTR)
            return Waited::paused;
        // ppoll refused, by a filter say: blind from now on for this holder.
        close_if_open(watch.fd);
        close_if_open(watch.ahead_fd);
    }
    sleep_for(pause_ns);
    return Waited::blind;
}

void stop_watching(Watch& watch)
{
    close_if_open(watch.fd);
    close_if_open(watch.ahead_fd);
    watch = {};
}