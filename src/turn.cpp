// Taking an input's turn, and waiting while another holds it.
#include "turn.hpp"

#include "retry.hpp"
#include "turn_marks.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// How often a name that is held, but not listened on, with no lock to
// show for it, is tried again, a millisecond apart: it may be a holder
// between its bind and its lock, else it is a squatter, and left alone.
// Counted in tries rather than in time, so that on a busy machine a holder
// gets as many chances to go on as readint takes to give up.
constexpr int tries_before_squatter = 25;
constexpr long retry_pause_ns = 1'000'000;

// How long a connect waits at a time for room in a full queue.
constexpr suseconds_t full_queue_wait_us = 5'000;

// A byte of the holder's own to lock: two holders, one letting go and the
// next taking the turn, hardly ever pick the same, even in two PID
// namespaces where both are process 1.
off_t own_lock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t mixed =
        (static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec)) *
            0x9E3779B97F4A7C15U ^
        static_cast<uint64_t>(getpid());
    return turn_locks + 1 + static_cast<off_t>(mixed % static_cast<uint64_t>(turn_lock_span - 1));
}

bool lock_byte(int fd, off_t at, short type)
{
    struct flock byte {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = at;
    byte.l_len = 1;
    return restart([&] { return fcntl(fd, F_SETLK, &byte); }) == 0;
}

// Whether another process holds a read lock on a holder's byte of the input
// and is `holder` (as this process sees it; 0 for one outside its PID
// namespace), or is anyone, where holder is -1. F_GETLK tells of one lock
// at a time, in no order: the ranges on either side of it are asked next.
bool read_locked_by(int fd, pid_t holder)
{
    struct Range {
        off_t from;
        off_t to;
    };
    Range pending[16] = {{turn_locks, turn_locks + turn_lock_span}};
    for (int count = 1; count > 0;) {
        const Range range = pending[--count];
        struct flock probe {};
        probe.l_type = F_WRLCK; // what every lock stands in the way of
        probe.l_whence = SEEK_SET;
        probe.l_start = range.from;
        probe.l_len = range.to - range.from;
        if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
            continue;
        if (probe.l_type == F_RDLCK && (holder < 0 || probe.l_pid == holder))
            return true;
        const off_t end = probe.l_len == 0 ? range.to : probe.l_start + probe.l_len;
        if (count + 2 > static_cast<int>(sizeof pending / sizeof pending[0]))
            return false; // more locks than any crowd of readint holds
        if (probe.l_start > range.from)
            pending[count++] = {range.from, probe.l_start};
        if (end < range.to)
            pending[count++] = {end, range.to};
    }
    return false;
}

// What waiting for the name's holder came to.
enum class Waited : uint8_t {
    turn_ended, // it proved it reads the input, and has let go
    busy,       // no room for us, or not listening yet, but some holder's lock is there
    not_yet,    // not listening, and no lock: a holder before its lock, or a squatter
    not_proved, // it listens but holds no lock: a squatter, not waited for
};

// Whether our place in the listener's queue has been taken away, as it is
// when the listener closes: a holder closes it before it lets go of its
// lock. A listener that accepts and hangs up is another matter.
bool queue_gone(int waiter)
{
    char byte = 0;
    return recv(waiter, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// `waiter` is a non-blocking socket of our own, its bind refused: the name
// is held.
Waited wait_for_holder(int fd, int waiter, const sockaddr_un& name, socklen_t size)
{
    const auto* address = reinterpret_cast<const sockaddr*>(&name);
    if (restart([&] { return connect(waiter, address, size); }) != 0) {
        const bool full = errno == EAGAIN;
        if (!full && errno != ECONNREFUSED)
            return Waited::not_proved;
        if (!read_locked_by(fd, -1))
            return Waited::not_yet;
        // A queue full of others, of a holder that is there: keep our place
        // in line, waiting in the kernel for room, a little at a time.
        const timeval room_wait{0, full_queue_wait_us};
        if (!full || fcntl(waiter, F_SETFL, 0) != 0 ||
            setsockopt(waiter, SOL_SOCKET, SO_SNDTIMEO, &room_wait, sizeof room_wait) != 0 ||
            restart([&] { return connect(waiter, address, size); }) != 0)
            return Waited::busy;
    }
    // The listener's credentials, as they were when it began to listen.
    ucred holder{};
    socklen_t length = sizeof holder;
    if (getsockopt(waiter, SOL_SOCKET, SO_PEERCRED, &holder, &length) != 0 || !read_locked_by(fd, holder.pid))
        return queue_gone(waiter) ? Waited::turn_ended : Waited::not_proved;
    pollfd end{waiter, POLLIN, 0};
    (void)restart([&] { return poll(&end, 1, -1); });
    return Waited::turn_ended;
}

} // namespace

Turn take_turn(int fd)
{
    Turn turn;
    turn.input = fd;
    struct stat input {};
    sockaddr_un name{};
    const socklen_t size = fstat(fd, &input) == 0 ? turn_name(input.st_dev, input.st_ino, name) : 0;
    if (size == 0)
        return turn;
    for (int tries = tries_before_squatter;;) {
        const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sock < 0)
            return turn;
        if (bind(sock, reinterpret_cast<const sockaddr*>(&name), size) == 0) {
            // The lock before the listen, so that whoever reaches the
            // listener finds it. Without it (someone locked the whole input
            // for writing) the turn still keeps other readint apart, but
            // proves nothing to them.
            const off_t byte = own_lock();
            turn.locked = lock_byte(fd, byte, F_RDLCK) ? byte : 0;
            // INT_MAX: as many waiters as the kernel allows, not the C
            // library's SOMAXCONN.
            if (listen(sock, INT_MAX) == 0) {
                turn.listener = sock;
                return turn;
            }
            close(sock);
            end_turn(turn);
            return turn;
        }
        const Waited waited =
            errno == EADDRINUSE ? wait_for_holder(fd, sock, name, size) : Waited::not_proved;
        close(sock);
        if (waited == Waited::turn_ended)
            tries = tries_before_squatter;
        if (waited == Waited::not_proved || (waited == Waited::not_yet && --tries == 0))
            return turn;
        if (waited != Waited::turn_ended) {
            const timespec pause{0, retry_pause_ns};
            (void)nanosleep(&pause, nullptr);
        }
    }
}

void end_turn(Turn& turn)
{
    // The listener first: its queue of waiters goes with it, and they wake.
    if (turn.listener >= 0)
        close(turn.listener);
    if (turn.locked != 0)
        (void)lock_byte(turn.input, turn.locked, F_UNLCK);
    turn.listener = -1;
    turn.locked = 0;
}
