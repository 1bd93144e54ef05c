// Taking an input's turn, in line with the other readint on it.
//
// The line is a bakery, as Lamport's, kept in read locks of bytes of the
// input (turn.hpp). A readint
//   1. marks that it is choosing: it locks a choosing byte, the first that
//      no write lock holds, as all do;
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
// may delay readint, never send it on alone; only where the kernel refuses
// the locks does it go alone. No clock is read: the order of the line is
// the order of its places.

#include "turn.hpp"

#include "locks.hpp"

#include <stdint.h>

namespace {

// How long to wait before looking again: short at first, twice as long
// each time the same lock stays, short again when the one waited for
// changes. The end of a holder that a pidfd shows wakes readint at once;
// the pause is for a holder that ends its turn long before its process,
// and for one that cannot be watched, whose end nothing shows.
constexpr int64_t first_pause_ns = 50'000;
constexpr int64_t longest_pause_ns = 1'000'000'000;
constexpr int64_t longest_blind_pause_ns = 100'000'000;

struct Pause {
    Held behind; // the lock last waited for
    int64_t ns = 0;
    Waited waited = Waited::unwatched;
    Held first;     // what the last look found first
    off_t head = 0; // the first place in line then; 0 where it was not a place
};

bool same(const Held& a, const Held& b) { return a.first == b.first && a.last == b.last && a.pid == b.pid; }

// A pause for one who cannot be watched, behind a line that moves: half of
// what the places left before `place` would take at the pace the head of
// the line went in the last pause. The last pause is the time: no clock.
int64_t paced(const Pause& pause, off_t head, off_t place, int64_t longest)
{
    const int64_t half = pause.ns / 2;
    const int64_t ratio = (place - head) / (head - pause.head);
    if (ratio > longest / half)
        return longest;
    return half * ratio > first_pause_ns ? half * ratio : first_pause_ns;
}

// The longest pause where the end of the one waited for would wake
// readint, whose place is `place`, behind a line that begins at `head`: a
// second more for every 64 places before it, up to ten, as the turn of one
// far back is far. The longest bounds only the wait for one that ends its
// turn long before its process.
int64_t longest_watched_pause(off_t head, off_t place)
{
    const int64_t scale = head != 0 && place > head ? 1 + (place - head) / 64 : 1;
    return (scale < 10 ? scale : 10) * longest_pause_ns;
}

// Waits behind `lock`; `head` is where the line before `place` begins, if
// that is a place.
void wait_behind(Held lock, Pause& pause, off_t head = 0, off_t place = 0)
{
    const bool again = pause.ns != 0 && same(lock, pause.behind);
    // A holder that has ended and left its lock shares its descriptors
    // with a process that runs on: its end wakes no one, and its pidfd
    // would wake readint at once.
    if (again && pause.waited == Waited::ended)
        lock.pid = 0;
    const bool watched = lock.pid > 0 && pause.waited != Waited::unwatched;
    const int64_t longest = watched ? longest_watched_pause(head, place) : longest_blind_pause_ns;
    const bool moved = pause.head != 0 && head > pause.head && place > head;
    // One that has just come to be next after a move of the line looks
    // again soon: its turn comes as soon as the one ahead is done.
    if (!again || (!watched && moved && head == lock.first))
        pause.ns = first_pause_ns;
    else if (!watched && moved)
        pause.ns = paced(pause, head, place, longest);
    else
        pause.ns = pause.ns < longest / 2 ? pause.ns * 2 : longest;
    pause.behind = lock;
    pause.head = head;
    pause.waited = wait_for(lock, pause.ns);
}

// What a step of choosing a place came to.
enum class Step : uint8_t {
    placed,
    wait,  // someone's lock leaves no byte: wait for it, then choose again
    alone, // the kernel refuses the locks: the line cannot be kept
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

// Locks `at`, or the first byte after it up to `last` that no one else
// holds; with `alone_there`, keeps it only if, locked, it is still no one
// else's: of two that lock one byte, the later sees the earlier. Whatever
// is seen there is stepped over, as a lock seen first may hide another.
// Where no byte is left, `blocker` is the last lock in the way, if one
// was seen.
Step lock_first_free(int fd, off_t& at, off_t last, bool alone_there, Held& blocker)
{
    for (;;) {
        const Locked locked = lock_byte(fd, at);
        if (locked == Locked::refused)
            return Step::alone;
        if (locked == Locked::yes && !alone_there)
            return Step::placed;
        Held other;
        const bool looked = first_lock(fd, at, at, Besides::this_process, other);
        if (looked && !other.held && locked == Locked::yes)
            return Step::placed;
        if (locked == Locked::yes)
            unlock(fd, at, at);
        if (!looked)
            return Step::alone;
        // Busy, and no lock to be seen: gone meanwhile, or a filter that
        // answers as for one. Either way, wait before trying again.
        if (!other.held || other.last >= last) {
            blocker = other;
            return Step::wait;
        }
        at = other.last + 1;
    }
}

Step choose(int fd, off_t& place, Held& blocker)
{
    off_t choosing = line_choosing;
    if (const Step marked = lock_first_free(fd, choosing, line_last_choosing, false, blocker);
        marked != Step::placed)
        return marked;
    Step step = after_every_place(fd, place, blocker);
    if (step == Step::placed)
        step = lock_first_free(fd, place, line_last_place, true, blocker);
    unlock(fd, choosing, choosing);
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

// Whom to wait for, of those ahead: one with a place, else a chooser.
Held whom_to_wait_for(int fd, off_t place, const Held& ahead)
{
    if (ahead.first >= line_first_place)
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
    // A lock of readint's own that it did not take came through an exec,
    // from the program it was: none is a place, and it would stand in
    // readint's way until readint ends. Its pid is asked for only then.
    pid_t own = 0;
    const auto inherited = [&](const Held& lock) {
        if (lock.pid <= 0)
            return false;
        own = own != 0 ? own : own_pid();
        return lock.pid == own;
    };
    for (;;) {
        Held blocker;
        const Step step = choose(fd, turn.place, blocker);
        if (step == Step::alone)
            return {fd, 0};
        if (step == Step::placed)
            break;
        if (inherited(blocker))
            unlock(fd, line_choosing, line_last_place); // none of its own is in the line now
        else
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
        // While the first ahead stays, readint's turn cannot come: the one
        // it waits for stays the one, unless it has ended.
        const bool stands = pause.ns != 0 && pause.waited != Waited::ended && same(ahead, pause.first);
        const Held behind = stands ? pause.behind : whom_to_wait_for(fd, turn.place, ahead);
        if (inherited(ahead) || inherited(behind)) {
            unlock(fd, line_choosing, turn.place - 1);
            continue;
        }
        pause.first = ahead;
        wait_behind(behind, pause, ahead.first >= line_first_place ? ahead.first : 0, turn.place);
    }
}

void end_turn(Turn& turn)
{
    if (turn.place != 0)
        unlock(turn.input, turn.place, turn.place);
    turn.place = 0;
}
