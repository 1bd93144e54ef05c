// Taking an input's turn, in line with the other readint on it.
//
// The line is a bakery, as Lamport's, kept in read locks of bytes of the
// input (turn.hpp). A readint
//   1. marks that it is choosing: it locks the choosing byte, as all do;
//   2. takes a place: it locks a byte after every place held now, and keeps
//      it only if no one else holds that byte too;
//   3. unmarks, and waits until one look finds no one choosing and no one
//      with a byte before its place. The turn is then its own, until it
//      unlocks its place.
//
// The invariant: no two readint hold the turn at once. Say i holds it, its
// look at a moment t having found no one choosing and no place before its
// own, and j comes to hold it while i still does. At t, j held no place
// before i's and was not choosing. So either j's place was after i's, or j
// began to choose after t, while i's place was locked, and took a place
// after it: either way j's look sees i's place until i is done. Of two that
// lock one byte, the later sees the earlier there, and moves on.
//
// Anyone's lock in the line's range, readint's or not, is someone ahead: it
// may delay readint, never send it on alone. No clock is read: the order of
// the line is the order of its places.

#include "turn.hpp"

#include "locks.hpp"

#include <stdint.h>

namespace {

// How long to wait before looking again: short at first, twice as long
// each time the same lock stays, short again when the one waited for
// changes. The end of a holder that a pidfd shows wakes readint at once;
// the pause is for a holder that ends its turn long before its process,
// and for one that cannot be watched, whose end nothing shows.
constexpr long first_pause_ns = 50'000;
constexpr long longest_pause_ns = 1'000'000'000;
constexpr long longest_blind_pause_ns = 100'000'000;

struct Pause {
    Held behind;
    long ns = 0;
    bool watched = false; // the last wait would have ended with the holder
    off_t head = 0;       // the first place in line at the last look; 0 where unknown
};

// A pause for one who cannot be watched, behind a line that moves: half of
// what the places left before `place` would take at the pace the head of
// the line went in the last pause. The last pause is the time: no clock.
long paced(const Pause& pause, off_t head, off_t place)
{
    const long half = pause.ns / 2;
    const off_t ratio = (place - head) / (head - pause.head);
    if (ratio > longest_blind_pause_ns / half)
        return longest_blind_pause_ns;
    const long ns = half * static_cast<long>(ratio);
    return ns > first_pause_ns ? ns : first_pause_ns;
}

// Waits behind `lock`; `head` is where the line before `place` begins, if
// that is a place.
void wait_behind(const Held& lock, Pause& pause, off_t head = 0, off_t place = 0)
{
    const long longest = pause.watched ? longest_pause_ns : longest_blind_pause_ns;
    const bool same = pause.ns != 0 && lock.first == pause.behind.first && lock.last == pause.behind.last &&
        lock.pid == pause.behind.pid;
    if (!same)
        pause.ns = first_pause_ns;
    else if (!pause.watched && pause.head != 0 && head > pause.head && place > head)
        pause.ns = paced(pause, head, place);
    else
        pause.ns = pause.ns < longest / 2 ? pause.ns * 2 : longest;
    pause.behind = lock;
    pause.head = head;
    pause.watched = wait_for(lock, pause.ns);
}

// What a step of choosing a place came to.
enum class Step : uint8_t {
    placed,
    wait,  // someone else's lock leaves no byte: wait for it, then choose again
    alone, // the line cannot be kept
};

// The first byte after every lock of the places held now: up from the
// first place by steps twice as long each time, then halving back, so that
// a line of k costs about 2 log2 k looks. It comes after every lock that
// stays all the while, as the place of one already in line does.
Step after_every_place(int fd, off_t& place, Held& blocker)
{
    off_t low = line_first_place; // the byte is here or after
    off_t free_from = 0;          // no lock from here on; 0 until a look shows it
    Step ended = Step::placed;
    // Looks from `from` to the end; false where the look ends the search.
    const auto look_from = [&](off_t from) {
        Held seen;
        if (!first_lock(fd, from, line_last_place, Besides::this_description, seen)) {
            ended = Step::alone;
            return false;
        }
        if (!seen.held) {
            free_from = from;
            return true;
        }
        if (seen.last == line_last_place) {
            blocker = seen;
            ended = Step::wait;
            return false;
        }
        low = seen.last + 1;
        return true;
    };
    for (off_t step = 0; free_from == 0;
         step = step == 0 ? 1 : (step < line_last_place / 2 ? step * 2 : step))
        if (!look_from(step <= line_last_place - low ? low + step : line_last_place))
            return ended;
    while (low < free_from)
        if (!look_from(low + (free_from - low) / 2))
            return ended;
    place = low;
    return Step::placed;
}

// Whether the lock that stood in the way at byte `at` is someone else's, to
// be waited for, or one of fd's own open file description, which cannot go
// while fd is open and leaves readint alone.
Step in_the_way(int fd, off_t at, Held& blocker)
{
    Held theirs;
    Held any;
    if (!first_lock(fd, at, at, Besides::this_description, theirs))
        return Step::alone;
    if (theirs.held) {
        blocker = theirs;
        return Step::wait;
    }
    if (!first_lock(fd, at, at, Besides::this_process, any))
        return Step::alone;
    if (any.held && any.pid == -1)
        return Step::alone;
    blocker = any; // gone by now, or come since: either way, look again
    return Step::wait;
}

// Locks `place`, or the first byte after it that no one else holds there,
// and keeps it if, locked, it is still no one else's: of two that lock one
// byte, the later sees the earlier. A lock of an open file description is
// stepped over as well, as it may hide one.
Step settle(int fd, off_t& place, Held& blocker)
{
    for (;;) {
        const Locked locked = lock_byte(fd, place);
        if (locked == Locked::refused)
            return Step::alone;
        Held other;
        const bool looked = first_lock(fd, place, place, Besides::this_process, other);
        if (looked && !other.held && locked == Locked::yes)
            return Step::placed;
        if (locked == Locked::yes)
            unlock_byte(fd, place);
        if (!looked)
            return Step::alone;
        if (!other.held)
            continue; // the write lock there went meanwhile
        if (other.last == line_last_place)
            return in_the_way(fd, place, blocker);
        place = other.last + 1;
    }
}

Step choose(int fd, off_t& place, Held& blocker)
{
    switch (lock_byte(fd, line_choosing)) {
    case Locked::refused:
        return Step::alone;
    case Locked::busy:
        return in_the_way(fd, line_choosing, blocker);
    case Locked::yes:
        break;
    }
    Step step = after_every_place(fd, place, blocker);
    if (step == Step::placed)
        step = settle(fd, place, blocker);
    unlock_byte(fd, line_choosing);
    return step;
}

// Of those ahead of `place`, the one nearest it, which alone must be gone
// for readint's turn to come next: looks at twice as many bytes before the
// place each time, up to the lock `ahead` that one look found.
Held nearest_before(int fd, off_t place, const Held& ahead)
{
    for (off_t span = 1; place - span > ahead.last; span *= 2) {
        Held near;
        if (!first_lock(fd, place - span, place - 1, Besides::this_description, near))
            break;
        if (near.held)
            return near;
    }
    return ahead;
}

// Whom to wait for, of those ahead: one with a place, else the chooser.
Held whom_to_wait_for(int fd, off_t place, const Held& ahead)
{
    if (ahead.first > line_choosing)
        return nearest_before(fd, place, ahead);
    Held placed;
    if (place > line_first_place &&
        first_lock(fd, line_first_place, place - 1, Besides::this_description, placed) && placed.held)
        return nearest_before(fd, place, placed);
    return ahead;
}

} // namespace

Turn take_turn(int fd)
{
    Turn turn;
    turn.input = fd;
    Pause pause;
    for (;;) {
        Held blocker;
        const Step step = choose(fd, turn.place, blocker);
        if (step == Step::alone)
            return {fd, 0};
        if (step == Step::placed)
            break;
        if (blocker.held)
            wait_behind(blocker, pause);
    }
    for (;;) {
        Held ahead;
        if (!first_lock(fd, line_choosing, turn.place - 1, Besides::this_description, ahead)) {
            end_turn(turn);
            return turn;
        }
        if (!ahead.held)
            return turn;
        const off_t head = ahead.first > line_choosing ? ahead.first : 0;
        wait_behind(whom_to_wait_for(fd, turn.place, ahead), pause, head, turn.place);
    }
}

void end_turn(Turn& turn)
{
    if (turn.place != 0)
        unlock_byte(turn.input, turn.place);
    turn.place = 0;
}
