#include "locks.hpp"

#include "descriptors.hpp"
#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// How often, and how long apart, a name that is bound but not listening is
// tried again: a holder between its bind and its listen, or a squatter.
constexpr int refusals_allowed = 20;
constexpr long refusal_pause_ns = 1'000'000;

// The abstract name of the pipe's turn: its device and inode tell it apart
// from every other pipe alive.
socklen_t turn_name(int fd, sockaddr_un& name)
{
    struct stat pipe {};
    if (fstat(fd, &pipe) != 0)
        return 0;
    name = {};
    name.sun_family = AF_UNIX;
    // The first byte stays 0: an abstract name, which leaves no file.
    const int length = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "readint/pipe/%llx:%llx",
        static_cast<unsigned long long>(pipe.st_dev), static_cast<unsigned long long>(pipe.st_ino));
    if (length < 0 || static_cast<size_t>(length) >= sizeof name.sun_path - 1)
        return 0;
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
}

// Whoever holds a turn we wait for must be readint of ours: our user, or
// root. Anyone may bind any abstract name; another user's holder is never
// waited for, so that no one can stall us by squatting on the name.
bool trusted(int connected)
{
    ucred holder{};
    socklen_t size = sizeof holder;
    return getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 &&
        (holder.uid == geteuid() || holder.uid == 0);
}

// Binds the pipe's name, waiting while a trusted holder has it: its
// listening socket closes when it lets go or dies, which ends our
// connection to it. Returns the listening socket, or -1.
int take_turn(int fd)
{
    sockaddr_un name{};
    const socklen_t size = turn_name(fd, name);
    if (size == 0)
        return -1;
    const auto* address = reinterpret_cast<const sockaddr*>(&name);
    for (int refused = 0; refused < refusals_allowed;) {
        const int turn = above_stdio(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (turn < 0)
            return -1;
        if (bind(turn, address, size) == 0) {
            if (listen(turn, SOMAXCONN) == 0)
                return turn;
            close(turn);
            return -1;
        }
        const bool held = errno == EADDRINUSE;
        if (held && restart([&] { return connect(turn, address, size); }) == 0) {
            if (!trusted(turn)) {
                close(turn);
                return -1;
            }
            char byte = 0;
            (void)retry(turn, POLLIN, [&] { return read(turn, &byte, 1); }); // 0 or ECONNRESET: let go
            close(turn);
            refused = 0;
            continue;
        }
        const bool try_again = held && (errno == ECONNREFUSED || errno == EAGAIN);
        close(turn);
        if (!try_again)
            return -1;
        ++refused;
        const timespec pause{0, refusal_pause_ns};
        (void)nanosleep(&pause, nullptr);
    }
    return -1;
}

// A flock(2) lock belongs to an open file description, which every reader
// shares through its standard input; opening the pipe again through /proc
// gives one of our own, and non-blocking, that open cannot wait.
int lock_description(int fd)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int description = above_stdio(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (description < 0)
        return -1;
    if (restart([&] { return flock(description, LOCK_EX); }) != 0) {
        close(description);
        return -1;
    }
    return description;
}

bool set_record_lock(int fd, short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return restart([&] { return fcntl(fd, F_SETLKW, &whole); }) == 0;
}

} // namespace

PipeLocks lock_pipe(int fd)
{
    // Always in this order: no readint holds the second while it waits for
    // the first, so two cannot each hold one and wait for ever.
    PipeLocks locks;
    locks.turn_socket = take_turn(fd);
    locks.locked_description = lock_description(fd);
    return locks;
}

void unlock_pipe(PipeLocks& locks)
{
    if (locks.locked_description >= 0)
        close(locks.locked_description);
    if (locks.turn_socket >= 0)
        close(locks.turn_socket);
    locks = PipeLocks{};
}

bool lock_records(int fd) { return set_record_lock(fd, F_WRLCK); }

void unlock_records(int fd) { (void)set_record_lock(fd, F_UNLCK); }
