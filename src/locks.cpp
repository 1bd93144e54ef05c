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

bool set_lock(int fd, off_t at, short type)
{
    struct flock byte {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = at;
    byte.l_len = 1;
    return repeat_if_interrupted([&] { return fcntl(fd, F_SETLK, &byte); }) == 0;
}

} // namespace

Locked lock_byte(int fd, off_t at)
{
    if (set_lock(fd, at, F_RDLCK))
        return Locked::yes;
    return errno == EAGAIN || errno == EACCES ? Locked::busy : Locked::refused;
}

void unlock_byte(int fd, off_t at) { (void)set_lock(fd, at, F_UNLCK); }

bool first_lock(int fd, off_t from, off_t to, Besides besides, Held& found)
{
    struct flock probe {};
    probe.l_type = F_WRLCK; // what every lock stands in the way of
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = to - from + 1;
    probe.l_pid = 0; // as F_OFD_GETLK asks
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

bool wait_for(const Held& lock, long pause_ns)
{
    const timespec pause{pause_ns / 1'000'000'000, pause_ns % 1'000'000'000};
    // A pidfd is readable once its process has ended, and with it its locks.
    const int holder = lock.pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, lock.pid, 0)) : -1;
    pollfd ended{holder, POLLIN, 0};
    if (ppoll(holder >= 0 ? &ended : nullptr, holder >= 0 ? 1 : 0, &pause, nullptr) < 0 && errno != EINTR)
        (void)nanosleep(&pause, nullptr); // ppoll refused, by a filter say: still no spinning
    if (holder < 0)
        return false;
    close(holder);
    return true;
}
