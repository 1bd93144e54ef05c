// Taking an input's turn, in line with the other readint on it.
//
// The line is Lamport's bakery, kept in read locks of the input's bytes
// (line.hpp). A readint
//   1. marks that it is choosing: it locks a choosing byte;
//   2. chooses a place: it locks a byte after every place held now, and
//      keeps it only if no one else holds that byte too;
//   3. unmarks, and looks until one look finds no lock from the first
//      choosing byte to just before its place. The turn is then its own,
//      until it lets its place go.
// Before step 1 it tries the fast path: it locks the first place, and
// looks at every byte of the line, and at the queue's byte below it. Where
// that look finds no one else, the first place is its own and so is the
// turn; else it lets the first place go, waits in the queue in front of
// the line where it can (below), and marks. A lone readint pays three
// calls: lock, look, unlock.
//
// What the kernel promises (fcntl(2)), and all the line relies on:
//   K1. A look (F_GETLK, F_OFD_GETLK) at a range reports a lock there that
//       is in the way of a write lock, if there is one: any lock of another
//       owner. F_GETLK leaves out this process's locks; F_OFD_GETLK leaves
//       out those of the open file description it is asked through, and
//       reports this process's. Where F_GETLK is refused, readint holds its
//       locks as those of a description that it opened itself and shares
//       with no one (F_OFD_SETLK), and looks through it with F_OFD_GETLK:
//       either way, a look leaves out readint's own locks and no other's.
//   K2. Read locks stand side by side: F_SETLK of a read lock is refused
//       with EAGAIN only where another owner's write lock holds a byte.
//   K3. A lock is held from its F_SETLK until it is let go, or until its
//       process ends or closes a descriptor of the input, which readint
//       does not do while in line.
//   K4. Locks and looks are atomic: each happens at one moment, in one
//       order for everyone.
//   No premise is made of the queue in front of the line: it only orders
//   who comes to the line, so that few are in it at once.
//   A range is never asked about with l_len 0, which means "to the end".
//
// The invariant: no two readint hold the turn at once.
//   L1 (the search). A place held all through a readint's search comes
//      before the byte the search gives: the search ends with a look from
//      that byte on that found no lock of another (K1, K4).
//   L2 (the tie). No two readint keep one byte: of two that lock it, the
//      later sees the earlier in the look it makes while holding it (K1,
//      K3), and moves on; a byte is kept only where that look found no one.
//   L3 (the mark). A readint holds its mark from before its search until
//      its place is kept. Unmarked, it holds no byte but its kept place, or
//      the first place for the one look of the fast path.
//   L4 (what the last look leaves out). No place of another readint:
//      places are locks of processes or of descriptions each readint's
//      alone, and F_OFD_GETLK leaves out only the description it is asked
//      through, the input's or readint's own; F_GETLK, where F_OFD_GETLK
//      is refused, leaves out only this process's.
//   L5 (the fast path). The first place comes before every place, and a
//      look of the fast path spans all of the line: one that keeps the
//      first place by it saw no one at all, and is seen by every look that
//      decides while it holds it. It ties as any place does (L2).
// Say R and Q both hold the turn, and R's deciding look, at t, came before
// Q's, at u (K4). At t, R held its place p (L3), and its look saw no mark
// and no place before p (L4; a fast look saw none at all, L5): so Q was
// not choosing, and held at most a kept place, or the first place for a
// fast look (L3).
//   - Q held a kept place q: not before p, and not p (L2), so after p.
//     R holds p until after u, and Q's look at u spans p: it sees R.
//   - Q held the first place for a fast look: where that look decides, it
//     is Q's look at u, and spans p (L5): it sees R. Where it does not, Q
//     lets the first place go and goes on as one that held none.
//   - Q held none: Q marked after t, and searched while R held p, so its
//     place is after p (L1; a tie only moves a place on), and again Q's
//     look at u spans p: it sees R; or Q's fast look came after t, and
//     spans p (L5).
// Either way Q's look at u found someone, and decided nothing. And in
// order: one that marks after R has kept its place comes after it (L1),
// and one whose fast look comes after sees it.
//
// readint goes alone only where it must: the kernel, a filter or a security
// module refuses the locks, or both ways of looking at them, and no
// description of its own can be had; then it holds none of the line's
// bytes, and goes once a look finds no one in line, where it can look at
// all. That is no proof: two that look at once may go together. Anyone
// else's lock in the line's bytes is someone ahead: it may delay readint,
// never send it on alone. No clock is read: the order of the line is the
// order of its places.

#include "turn.hpp"

#include "locks.hpp"
#include "waiting.hpp"

#include <stdint.h>

namespace {

// What choosing a place came to.
enum class Chosen : uint8_t {
    placed,  // a place is kept; the last look decides the turn
    alone,   // a place is kept, and a look at all of the line found no one else
    blocked, // someone's lock leaves no mark or no place: wait for it, choose again
    refused, // the kernel refuses the locks, or the looks: readint goes alone
    queue,   // the fast path found someone, and readint may first wait in the queue
};

struct Choice {
    Chosen chosen = Chosen::refused;
    off_t place = 0;
    Lock blocker; // where blocked
};

Choice refused() { return {Chosen::refused, 0, {}}; }
Choice blocked(const Lock& lock) { return {Chosen::blocked, 0, lock}; }
Choice placed_at(off_t place, Chosen chosen = Chosen::placed) { return {chosen, place, {}}; }

// A lock that leaves no place after it.
bool to_the_end(const Lock& lock) { return lock.last >= line_last_place; }

// How far one that found another at its byte moves on: a step drawn from a
// range that doubles at every tie, so that a crowd that computed the same
// byte spreads apart in a few tries. splitmix64, seeded by the kernel's
// random bytes of this exec, which another readint does not share.
struct Spread {
    uint64_t state;
    off_t below(uint64_t bound)
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return static_cast<off_t>((z ^ (z >> 31)) % bound);
    }
};
constexpr uint64_t widest_spread = uint64_t{1} << 20;

// Step 1: locks the first choosing byte that no write lock holds, and says
// which; where it cannot, `otherwise` says why.
bool mark(Locker by, off_t& marked, Choice& otherwise)
{
    for (off_t at = line_choosing; at <= line_last_choosing; ++at) {
        const Locked locked = lock_byte(by, at);
        if (locked == Locked::yes) {
            marked = at;
            return true;
        }
        if (locked == Locked::refused) {
            otherwise = refused();
            return false;
        }
    }
    const Seen seen = look(by, line_choosing, line_last_choosing, LeftOut::this_process);
    // Where the write locks went before the look, readint waits all the
    // same, as for one it cannot see, and marks again.
    otherwise =
        seen.failed ? refused() : blocked(seen.held ? seen.lock : Lock{line_choosing, line_last_choosing, 0});
    return false;
}

// The byte after every place held all through the search (L1), looking
// from `from` to the last place: from bytes twice as far each time, then
// halving back, so that a line of k costs about 2 log2 k looks. The place
// it gives is only found, not locked.
Choice search(Locker by, off_t from)
{
    off_t low = from;       // the place is here or after
    bool free_seen = false; // whether a look found no one from free_from on
    off_t free_from = 0;
    for (off_t step = 0;;) {
        off_t at = 0;
        if (!free_seen)
            at = step <= line_last_place - low ? low + step : line_last_place;
        else if (low < free_from)
            at = low + (free_from - low) / 2;
        else
            return placed_at(low);
        const Seen seen = look(by, at, line_last_place, LeftOut::this_process);
        if (seen.failed)
            return refused();
        if (!seen.held) {
            free_seen = true;
            free_from = at;
        } else if (to_the_end(seen.lock)) {
            return blocked(seen.lock);
        } else {
            low = seen.lock.last + 1;
        }
        if (!free_seen)
            step = step == 0 ? 1 : (step < line_last_place / 2 ? step * 2 : step);
    }
}

// Step 2: locks `at`, or the first byte after it that, locked, no one else
// holds (L2). Whatever stands there is stepped over by a little more each
// time, as a crowd that computed the same byte ties there.
Choice keep_a_place(Locker by, off_t at, Spread& spread)
{
    for (uint64_t spread_by = 1;; spread_by = spread_by < widest_spread ? spread_by * 2 : spread_by) {
        const Locked locked = lock_byte(by, at);
        if (locked == Locked::refused)
            return refused();
        const Seen seen = look(by, at, at, LeftOut::this_process);
        if (locked == Locked::yes && !seen.failed && !seen.held)
            return placed_at(at);
        if (locked == Locked::yes)
            unlock(by, at, at);
        if (seen.failed)
            return refused();
        // Busy with no lock to be seen: gone meanwhile, or a filter that
        // answers as for one. Either way, wait before trying again.
        if (!seen.held)
            return blocked({at, at, 0});
        if (to_the_end(seen.lock))
            return blocked(seen.lock);
        const off_t next = seen.lock.last + 1;
        const off_t room = line_last_place - next;
        const off_t step = spread.below(spread_by);
        at = step <= room ? next + step : line_last_place;
    }
}

// The fast path (L5), then steps 1 and 2. The mark goes once a place is
// kept, or none can be (L3). Where `may_queue`, a fast path that finds
// someone goes no further, holding nothing. Its look spans the queue's byte
// too, so that one who comes while another holds the queue comes after it.
Choice choose(Locker by, Spread& spread, bool may_queue)
{
    const Locked first = lock_byte(by, line_first_place);
    if (first == Locked::refused)
        return refused();
    // Where the look found a place, the search starts after it.
    off_t from = line_first_place;
    if (first == Locked::yes) {
        const Seen seen = look(by, line_front_mark, line_last_place, LeftOut::this_process);
        if (!seen.failed && !seen.held)
            return placed_at(line_first_place, Chosen::alone);
        unlock(by, line_first_place, line_first_place);
        if (may_queue && !seen.failed)
            return {Chosen::queue, 0, {}};
        if (seen.held && seen.lock.first >= line_first_place && !to_the_end(seen.lock))
            from = seen.lock.last + 1;
    } else if (may_queue) {
        return {Chosen::queue, 0, {}};
    }
    off_t marked = 0;
    Choice choice;
    if (!mark(by, marked, choice))
        return choice;
    choice = search(by, from);
    if (choice.chosen == Chosen::placed)
        choice = keep_a_place(by, choice.place, spread);
    unlock(by, marked, marked);
    return choice;
}

// Where the line cannot be kept, readint goes alone, but only once a look
// that holds nothing finds no one in line: it cannot keep others from
// passing it, and keeps from passing them where it can see them.
void wait_for_an_empty_line(int fd, Waiting& waiting)
{
    for (;;) {
        const Seen seen =
            look(Locker{fd, Owner::process}, line_choosing, line_last_place, LeftOut::this_description);
        if (seen.failed || !seen.held)
            return;
        wait_to_choose(waiting, seen.lock);
    }
}

} // namespace

// The queue in front of the line. One whose fast path found someone waits
// asleep in the kernel's queue for an exclusive flock of the input, through
// a description of its own, then holds a read lock of the queue's byte
// (line.hpp), which the fast path's look spans, as its mark in front of
// the line. Holding both, it takes its turn in the line as any other, and
// lets the queue go once the turn is its own. So few are in the line at
// once: the one whose turn it is, the queue's holder, and those whose fast
// path found the line and the queue free.
//
// The queue decides no turn, and the line's argument does not rest on it.
// Nor can it deadlock the line: no one waits for the queue while holding a
// byte of the line, and its holder waits only for those ahead in line, who
// wait for no queue. A flock of the input that is no readint's (a script's,
// or a writer's) shows no mark in front: readint goes to the line at once,
// and where one such comes to hold the queue while readint waits for it,
// readint finds that out at a look once a minute. Each such look puts it
// at the end of the kernel's queue, and walks that queue: a shorter limit
// would cost thousands lined up more than the queue saves them. Where no
// description of its own can be had, flock is refused, or the input is of
// a network file system, readint goes to the line at once.
constexpr int64_t queue_limit_ns = 60'000'000'000;

// A description of the input of readint's own, for the queue and for the
// line where F_GETLK is refused, opened once. It stays open until the turn
// ends, as closing any descriptor of the input lets go of this process's
// locks of it (K3); a read may need two more (a pipe's copy). Where the
// limit leaves no room for them there is none: nothing is locked through
// it yet, and readint holds no lock of the line, so closing it lets none go.
bool have_own_description(Turn& turn)
{
    if (turn.own < 0) {
        turn.own = open_own_description(turn.input);
        if (turn.own >= 0 && !descriptors_to_spare(turn.own, 2)) {
            close_own_description(turn.own);
            turn.own = -1;
        }
    }
    return turn.own >= 0;
}

void join_the_queue(Turn& turn)
{
    if (!have_own_description(turn) || on_a_network_file_system(turn.own))
        return;
    const Locker front{turn.input, Owner::process};
    for (int64_t limit_ns = 0;; limit_ns = queue_limit_ns) {
        const Queue queue = take_queue(turn.own, limit_ns);
        if (queue == Queue::refused)
            return;
        if (queue == Queue::held) {
            turn.holds_queue = true;
            turn.holds_front_mark = lock_byte(front, line_front_mark) == Locked::yes;
            return;
        }
        const Seen holder = look(front, line_front_mark, line_front_mark, LeftOut::this_description);
        if (holder.failed || !holder.held)
            return;
    }
}

void leave_the_queue(Turn& turn)
{
    if (turn.holds_queue)
        leave_queue(turn.own);
    if (turn.holds_front_mark)
        unlock(Locker{turn.input, Owner::process}, line_front_mark, line_front_mark);
    turn.holds_queue = false;
    turn.holds_front_mark = false;
}

Turn take_turn(int fd)
{
    Turn turn;
    turn.input = fd;
    turn.locker = {fd, Owner::process};
    Waiting waiting;
    Spread spread{exec_random_bits()};
    bool may_queue = true;
    for (;;) {
        const Choice choice = choose(turn.locker, spread, may_queue);
        if (choice.chosen == Chosen::queue) {
            may_queue = false;
            join_the_queue(turn);
            continue;
        }
        if (choice.chosen == Chosen::refused) {
            // Looks that leave out this process's locks may be refused
            // alone, by a filter say: then readint's locks are those of a
            // description of its own, which F_OFD_GETLK leaves out (K1).
            // The choice held nothing, and starts again.
            if (turn.locker.owner == Owner::process && have_own_description(turn)) {
                turn.locker = {turn.own, Owner::description};
                continue;
            }
            end_turn(turn);
            wait_for_an_empty_line(fd, waiting);
            stop_waiting(waiting);
            return turn;
        }
        if (choice.chosen == Chosen::blocked) {
            wait_to_choose(waiting, choice.blocker);
            continue;
        }
        turn.in_line = true;
        turn.place = choice.place;
        if (choice.chosen == Chosen::alone) {
            leave_the_queue(turn);
            stop_waiting(waiting);
            return turn;
        }
        break;
    }
    // Step 3. A lock ahead with this process's pid was held before the exec
    // by the program that became readint, and is none of the line's places:
    // readint lets it go, once. If one with this pid is still there after
    // that, another process holds it: one that shared the old table of
    // descriptors (CLONE_FILES), or one whose pid this process now has.
    pid_t self = 0;
    bool let_go = false;
    for (;;) {
        const Seen ahead = look(turn.locker, line_choosing, turn.place - 1, LeftOut::this_description);
        if (ahead.failed) {
            end_turn(turn);
            break;
        }
        if (!ahead.held)
            break;
        if (!let_go && ahead.lock.pid > 0 && ahead.lock.pid == (self != 0 ? self : (self = own_pid()))) {
            unlock(Locker{fd, Owner::process}, line_choosing, turn.place - 1);
            let_go = true;
            continue;
        }
        wait_in_line(waiting, turn.locker, fd, turn.place, ahead.lock);
    }
    leave_the_queue(turn);
    stop_waiting(waiting);
    return turn;
}

void end_turn(Turn& turn)
{
    if (turn.in_line)
        unlock(turn.locker, line_choosing, line_last_place);
    leave_the_queue(turn);
    close_own_description(turn.own);
    turn.own = -1;
    turn.locker = {turn.input, Owner::process};
    turn.in_line = false;
    turn.place = 0;
}
