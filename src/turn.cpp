// Taking an input's turn, in line with the other readint on it.
#include "turn.hpp"

#include "retry.hpp"
#include "turn_marks.hpp"

#include <fcntl.h>
#include <stdint.h>
#include <time.h>

// A bakery, as Lamport's: a readint marks that it is choosing, takes a place
// after every place taken, unmarks, then waits while anyone is choosing or
// has an earlier place. The marks and places are read locks of single bytes
// of the input: only a reader of it can take them, so no one else can stall
// the line; the kernel drops them when a readint ends, however it ends; and
// they need no name, no descriptor and no /proc, so they hold across users
// and every kind of namespace. Taking a lock never waits. A line kept by
// locks can be looked at but not waited on, so a readint in line looks again
// a little later each time.

namespace {

constexpr long first_pause_ns = 50'000;
constexpr long longest_pause_ns = 10'000'000;

int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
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

// Another process's lock in [from, to) of the input: none; a readint's, and
// at which byte; or someone else's, which may hide what is behind it.
struct Seen {
    enum Kind : uint8_t { nothing, readint, someone_else } kind = nothing;
    off_t at = 0;
};

Seen other_lock(int fd, off_t from, off_t to)
{
    struct flock probe {};
    probe.l_type = F_WRLCK; // what every lock stands in the way of
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = to - from;
    if (fcntl(fd, F_GETLK, &probe) != 0)
        return {Seen::someone_else};
    if (probe.l_type == F_UNLCK)
        return {};
    const bool readints = probe.l_type == F_RDLCK && probe.l_len == 1 && probe.l_start >= turn_entering;
    return {readints ? Seen::readint : Seen::someone_else, probe.l_start};
}

// A place after every place taken now, and no earlier than the clock says:
// a readint that comes later takes a later one, also where its clock is
// another's (a time namespace). 0 where someone else's lock is in the way.
off_t free_place(int fd)
{
    for (off_t place = turn_places + now_ns(); place < turn_end;) {
        const Seen after = other_lock(fd, place, turn_end);
        if (after.kind == Seen::nothing)
            return place;
        if (after.kind == Seen::someone_else)
            return 0;
        place = after.at + 1;
    }
    return 0;
}

// Takes a place of our own. Two that choose at once may pick the same
// byte; then both choose again.
off_t take_place(int fd)
{
    for (;;) {
        const off_t place = free_place(fd);
        if (place == 0 || !lock_byte(fd, place, F_RDLCK))
            return 0;
        if (other_lock(fd, place, place + 1).kind != Seen::readint)
            return place;
        (void)lock_byte(fd, place, F_UNLCK);
    }
}

} // namespace

Turn take_turn(int fd)
{
    Turn turn;
    turn.input = fd;
    // All mark the same byte: read locks of one byte by many processes stand
    // side by side, and the others only ask whether anyone holds one.
    const off_t choosing = turn_entering;
    if (!lock_byte(fd, choosing, F_RDLCK))
        return turn; // the input is locked for writing: no line to keep
    turn.place = take_place(fd);
    (void)lock_byte(fd, choosing, F_UNLCK);
    long pause = first_pause_ns;
    for (off_t last_ahead = 0; turn.place != 0;) {
        Seen ahead = other_lock(fd, turn_entering, turn_places);
        if (ahead.kind == Seen::nothing)
            ahead = other_lock(fd, turn_places, turn.place);
        if (ahead.kind == Seen::nothing)
            break;
        // Someone else's lock hides the line: there is none to keep.
        if (ahead.kind == Seen::someone_else) {
            end_turn(turn);
            break;
        }
        // The line moved: our turn may come soon, so look again soon.
        pause = ahead.at != last_ahead ? first_pause_ns
                                       : (pause < longest_pause_ns / 2 ? pause * 2 : longest_pause_ns);
        last_ahead = ahead.at;
        const timespec wait{0, pause};
        (void)nanosleep(&wait, nullptr);
    }
    return turn;
}

void end_turn(Turn& turn)
{
    if (turn.place != 0)
        (void)lock_byte(turn.input, turn.place, F_UNLCK);
    turn.place = 0;
}
