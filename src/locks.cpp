// The kernel's record locks of an input, its flocks, and this process.
#include "locks.hpp"

#include "line.hpp"
#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

// The bytes from `from` to `to`, never "to the end" (l_len 0).
struct flock range_of(short type, off_t from, off_t to)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = from;
    range.l_len = to - from + 1;
    return range;
}

// 0, or -1 with errno set.
int set_lock(Locker by, off_t from, off_t to, short type)
{
    // l_pid is 0, as F_OFD_SETLK asks.
    struct flock range = range_of(type, from, to);
    const int command = by.owner == Owner::description ? F_OFD_SETLK : F_SETLK;
    return repeat_if_interrupted([&] { return fcntl(by.fd, command, &range); });
}

} // namespace

// Linux answers a lock that another holds with EAGAIN alone; EACCES is a
// security module's refusal.
Locked lock_byte(Locker by, off_t at)
{
    if (set_lock(by, at, at, F_RDLCK) == 0)
        return Locked::yes;
    return errno == EAGAIN ? Locked::busy : Locked::refused;
}

void unlock(Locker by, off_t from, off_t to) { (void)set_lock(by, from, to, F_UNLCK); }

int open_own_description(int fd)
{
    // Opening the input's /proc link makes a new open file description of
    // the same file, pipe or terminal; a socket's refuses (ENXIO).
    char path[32];
    if (snprintf(path, sizeof path, "/proc/self/fd/%d", fd) >= static_cast<int>(sizeof path))
        return -1;
    return repeat_if_interrupted([&] { return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
}

bool descriptors_to_spare(int fd, int more)
{
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY ||
            static_cast<rlim_t>(fd) + static_cast<rlim_t>(more) < limit.rlim_cur);
}

void close_own_description(int fd)
{
    if (fd >= 0)
        (void)close(fd);
}

bool on_a_network_file_system(int fd)
{
    struct statfs where {};
    if (fstatfs(fd, &where) != 0)
        return true;
    switch (static_cast<unsigned long>(where.f_type)) {
    case 0x6969:     // NFS
    case 0x517b:     // SMB
    case 0xff534d42: // CIFS
    case 0xfe534d42: // SMB2
    case 0x01021997: // 9P
    case 0x65735546: // FUSE
        return true;
    default:
        return false;
    }
}

namespace {

// The handler of the timer's SIGALRM: it does nothing, so that the signal
// only interrupts the flock it was set for.
void woken(int) {}

// flock(LOCK_EX) for limit_ns at the most: a timer's SIGALRM interrupts it,
// where a handler for it can be set for the wait. Without one the wait
// could not end but by the holder, who may be no readint and hold the lock
// for good.
int lock_within(int own, int64_t limit_ns)
{
    struct sigaction quiet {};
    quiet.sa_handler = woken;
    sigemptyset(&quiet.sa_mask);
    struct sigaction before {};
    if (sigaction(SIGALRM, &quiet, &before) != 0)
        return -1;
    itimerval limit{};
    limit.it_value.tv_sec = static_cast<time_t>(limit_ns / 1'000'000'000);
    limit.it_value.tv_usec = static_cast<suseconds_t>(limit_ns % 1'000'000'000 / 1000);
    int done = -1;
    if (setitimer(ITIMER_REAL, &limit, nullptr) == 0) {
        done = flock(own, LOCK_EX);
        int error = errno;
        // Only the timer's signal has a handler: an interruption with time
        // left is a filter's answer, which would be the same at once again.
        itimerval left{};
        if (done != 0 && error == EINTR && getitimer(ITIMER_REAL, &left) == 0 &&
            (left.it_value.tv_sec != 0 || left.it_value.tv_usec != 0))
            error = EPERM;
        const itimerval off{};
        (void)setitimer(ITIMER_REAL, &off, nullptr);
        errno = error;
    }
    const int error = errno;
    (void)sigaction(SIGALRM, &before, nullptr);
    errno = error;
    return done;
}

} // namespace

Queue take_queue(int own, int64_t limit_ns)
{
    // A try that cannot sleep is interrupted only by a filter's answer; a
    // wait, also by its own timer.
    if (repeat_if_interrupted([&] { return flock(own, LOCK_EX | LOCK_NB); }) == 0)
        return Queue::held;
    if (errno != EWOULDBLOCK)
        return Queue::refused;
    if (limit_ns <= 0)
        return Queue::busy;
    if (lock_within(own, limit_ns) == 0)
        return Queue::held;
    return errno == EINTR ? Queue::busy : Queue::refused;
}

void leave_queue(int own)
{
    (void)repeat_if_interrupted([&] { return flock(own, LOCK_UN); });
}

Seen look(Locker by, off_t from, off_t to, LeftOut left_out)
{
    // A write lock is what every lock stands in the way of; l_pid is 0, as
    // F_OFD_GETLK asks.
    struct flock probe = range_of(F_WRLCK, from, to);
    int done = -1;
    if (left_out == LeftOut::this_description || by.owner == Owner::description)
        done = repeat_if_interrupted([&] { return fcntl(by.fd, F_OFD_GETLK, &probe); });
    // A kernel before 3.15 has no F_OFD_GETLK, and a filter may refuse it
    // with any error: F_GETLK reports those of this description too. It
    // would report readint's own locks of its own description.
    if (done != 0 && by.owner == Owner::process) {
        probe = range_of(F_WRLCK, from, to);
        done = repeat_if_interrupted([&] { return fcntl(by.fd, F_GETLK, &probe); });
    }
    Seen seen;
    if (done != 0) {
        seen.failed = true;
        return seen;
    }
    if (probe.l_type == F_UNLCK)
        return seen;
    seen.held = true;
    seen.lock.first = probe.l_start;
    seen.lock.last = probe.l_len == 0 ? largest_offset : probe.l_start + (probe.l_len - 1);
    seen.lock.pid = probe.l_pid;
    return seen;
}

pid_t own_pid() { return getpid(); }

// The kernel's 16 random bytes of this exec, which cost no system call.
uint64_t exec_random_bits()
{
    uint64_t bits = 0;
    // getauxval gives the bytes' address as an integer.
    if (const auto* random = reinterpret_cast<const unsigned char*>( // NOLINT(performance-no-int-to-ptr)
            getauxval(AT_RANDOM)))
        memcpy(&bits, random, sizeof bits);
    return bits;
}
