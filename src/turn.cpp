#include "turn.hpp"

#include "descriptors.hpp"
#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// How often, and how long apart, a name that is held but cannot be waited
// on is tried again: a holder between its bind and its listen, one whose
// queue of waiters is full, or a squatter.
constexpr int refusals_allowed = 20;
constexpr long refusal_pause_ns = 1'000'000;

// The abstract name of the input's turn: its device and inode tell it apart
// from every other pipe and socket alive.
socklen_t turn_name(const struct stat& input, sockaddr_un& name)
{
    name = {};
    name.sun_family = AF_UNIX;
    // The first byte stays 0: an abstract name, which leaves no file.
    const int length = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "readint/input/%llx:%llx",
        static_cast<unsigned long long>(input.st_dev), static_cast<unsigned long long>(input.st_ino));
    if (length < 0 || static_cast<size_t>(length) >= sizeof name.sun_path - 1)
        return 0;
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
}

// What getdents64 gives, one entry: the C library may not say.
struct DirEntry {
    uint64_t inode;
    int64_t next;
    unsigned short size;
    unsigned char type;
    char name[1];
};

enum class Holder : uint8_t { trusted, outsider, gone };

// Whether process pid has the input open, as its /proc/PID/fd shows: only
// its own user and root may look there. It may also have just ended.
Holder holding(pid_t pid, const struct stat& input)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    const int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno == ENOENT ? Holder::gone : Holder::outsider;
    bool found = false;
    alignas(DirEntry) char entries[2048];
    for (ssize_t got = 0; !found && (got = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; !found && at < got;) {
            const auto* entry = reinterpret_cast<const DirEntry*>(entries + at);
            struct stat open_file {};
            found = entry->name[0] != '.' && fstatat(folder, entry->name, &open_file, 0) == 0 &&
                open_file.st_dev == input.st_dev && open_file.st_ino == input.st_ino;
            at += entry->size;
        }
    }
    close(folder);
    return found ? Holder::trusted : Holder::outsider;
}

// Anyone may bind any abstract name, so a holder is waited for only where it
// could as well keep the input from us: it reads it too, or it is root. One
// that lets go while it is looked at may have closed the input already; it
// has closed the turn too by then, which ends our connection to it.
Holder holder_of(int connected, const struct stat& input)
{
    ucred holder{};
    socklen_t size = sizeof holder;
    if (getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &holder, &size) != 0)
        return Holder::outsider;
    if (holder.uid == 0)
        return Holder::trusted;
    const Holder seen = holding(holder.pid, input);
    pollfd connection{connected, POLLIN, 0};
    if (seen == Holder::outsider && restart([&] { return poll(&connection, 1, 0); }) != 0)
        return Holder::gone;
    return seen;
}

void pause_a_little()
{
    const timespec pause{0, refusal_pause_ns};
    (void)nanosleep(&pause, nullptr);
}

} // namespace

int take_turn(int fd)
{
    struct stat input {};
    sockaddr_un name{};
    const socklen_t size = fstat(fd, &input) == 0 ? turn_name(input, name) : 0;
    if (size == 0)
        return -1;
    const auto* address = reinterpret_cast<const sockaddr*>(&name);
    for (int refused = 0; refused < refusals_allowed;) {
        // Non-blocking, so that a full queue of waiters is no wait either.
        const int turn = above_stdio(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (turn < 0)
            return -1;
        if (bind(turn, address, size) == 0) {
            if (listen(turn, SOMAXCONN) == 0)
                return turn;
            close(turn);
            return -1;
        }
        if (errno != EADDRINUSE) {
            close(turn);
            return -1;
        }
        const Holder holder = restart([&] { return connect(turn, address, size); }) == 0
            ? holder_of(turn, input)
            : Holder::gone;
        if (holder == Holder::outsider) {
            close(turn);
            return -1;
        }
        if (holder == Holder::gone) { // or not listening yet, or with no room for us
            close(turn);
            ++refused;
            pause_a_little();
            continue;
        }
        // Its listening socket closes when it lets go or dies, and that ends
        // our connection to it: read gives 0 or ECONNRESET.
        char byte = 0;
        (void)retry(turn, POLLIN, [&] { return read(turn, &byte, 1); });
        close(turn);
        refused = 0;
    }
    return -1;
}

void end_turn(int& turn)
{
    if (turn >= 0)
        close(turn);
    turn = -1;
}
