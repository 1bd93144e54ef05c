// The locks of an input, as the kernel keeps them, and waiting for a holder.
#include "locks.hpp"

#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// The bytes from `from` to `to`, never "to the end".
struct flock range_of(short type, off_t from, off_t to)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = from;
    range.l_len = to - from + 1;
    return range;
}

bool set_lock(int fd, off_t from, off_t to, short type)
{
    struct flock range = range_of(type, from, to);
    return repeat_if_interrupted([&] { return fcntl(fd, F_SETLK, &range); }) == 0;
}

} // namespace

// Linux answers a lock that another holds with EAGAIN alone; EACCES is a
// security module's refusal.
Locked lock_byte(int fd, off_t at)
{
    if (set_lock(fd, at, at, F_RDLCK))
        return Locked::yes;
    return errno == EAGAIN ? Locked::busy : Locked::refused;
}

void unlock(int fd, off_t from, off_t to) { (void)set_lock(fd, from, to, F_UNLCK); }

pid_t own_pid() { return getpid(); }

bool first_lock(int fd, off_t from, off_t to, Besides besides, Held& found)
{
    // A write lock is what every lock stands in the way of; l_pid is 0, as
    // F_OFD_GETLK asks.
    struct flock probe = range_of(F_WRLCK, from, to);
    int asked = besides == Besides::this_description ? F_OFD_GETLK : F_GETLK;
    int done = repeat_if_interrupted([&] { return fcntl(fd, asked, &probe); });
    if (done != 0 && asked == F_OFD_GETLK && errno == EINVAL) {
        // A kernel before 3.15 has no OFD locks, so none can be ours.
        asked = F_GETLK;
        done = repeat_if_interrupted([&] { return fcntl(fd, asked, &probe); });
    }
    if (done != 0)
        return false;
    found = {};
    if (probe.l_type == F_UNLCK)
        return true;
    found.held = true;
    found.first = probe.l_start;
    found.last = probe.l_len == 0 ? largest_offset : probe.l_start + (probe.l_len - 1);
    found.pid = probe.l_pid;
    return true;
}

Waited wait_for(const Held& lock, int64_t pause_ns)
{
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(pause_ns / 1'000'000'000);
    pause.tv_nsec = static_cast<long>(pause_ns % 1'000'000'000);
    // A pidfd is readable once its process has ended, and as a rule its
    // locks with it.
    const int holder = lock.pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, lock.pid, 0)) : -1;
    pollfd ended{holder, POLLIN, 0};
    const int ready = ppoll(holder >= 0 ? &ended : nullptr, holder >= 0 ? 1 : 0, &pause, nullptr);
    if (ready < 0 && errno != EINTR)
        (void)nanosleep(&pause, nullptr); // ppoll refused, by a filter say: still no spinning
    if (holder < 0)
        return Waited::unwatched;
    close(holder);
    return ready > 0 ? Waited::ended : Waited::paused;
}
