// Waiting in line: whom to wait for, and how long.
//
// Whom: the lock nearest before readint's place, which the one just ahead
// in line holds, found by looks at twice as many bytes before the place
// each time. Only someone ahead is ever waited for: every look is of bytes
// before the place. Where its holder can be watched (a pidfd), its end
// wakes readint at once, and no one else: a hand-off wakes the next in
// line, not the line. At the first wake readint looks once more that it
// still stands where it was, as one passing through a byte ahead while it
// chooses may yet settle behind readint.
//
// How long: a holder that is watched is looked at again after a pause that
// starts at 50 us and doubles up to a second, for one that ends its turn
// long before its process, as when its output is full. One that cannot be
// watched (in another PID namespace, a lock of an open file description,
// no pidfd or no ppoll to be had, one that ended and whose lock stays with
// a process sharing its descriptors) is looked at again by pauses that
// keep pace with the line: up to a tenth of a second for the next in line;
// further back, while the line stands, up to 2 ms for each place ahead,
// and while it moves, half the time the places ahead would take at the
// pace the head of the line went since it was last seen to move. No clock
// is read: the pauses are the time.

#include "waiting.hpp"

#include "turn.hpp"

namespace {

constexpr int64_t first_pause_ns = 50'000;
constexpr int64_t first_watched_pause_ns = 10'000'000;
constexpr int64_t longest_next_watched_pause_ns = 1'000'000'000;
constexpr int64_t longest_watched_pause_ns = 10'000'000'000;
constexpr int64_t longest_next_pause_ns = 100'000'000;
constexpr int64_t blind_pause_per_place_ns = 2'000'000;
constexpr int64_t longest_blind_pause_ns = 10'000'000'000;
// How long a new one waited for is waited for before readint looks once
// more that it still stands where it was.
constexpr int64_t settling_ns = first_watched_pause_ns;

bool same_lock(const Lock& a, const Lock& b)
{
    return a.first == b.first && a.last == b.last && a.pid == b.pid;
}

int64_t doubled(int64_t pause_ns, int64_t longest_ns)
{
    return pause_ns < longest_ns / 2 ? pause_ns * 2 : longest_ns;
}

// The lock nearest before `place`, looking at 1, 2, 4... bytes before it,
// down to `ahead`, which one look found there.
Lock just_ahead(int fd, off_t place, const Lock& ahead)
{
    for (off_t span = 1; place - span > ahead.last; span *= 2) {
        const Seen near = look(fd, place - span, place - 1, LeftOut::this_description);
        if (near.failed)
            break;
        if (near.held)
            return near.lock;
    }
    return ahead;
}

// The longest pause of one who cannot watch, `left` places after the head.
int64_t longest_blind_pause(off_t left)
{
    const int64_t scaled = left < longest_blind_pause_ns / blind_pause_per_place_ns
        ? static_cast<int64_t>(left) * blind_pause_per_place_ns
        : longest_blind_pause_ns;
    return scaled > longest_next_pause_ns ? scaled : longest_next_pause_ns;
}

// The next pause of one who cannot watch, behind a line whose first lock
// `ahead` is, if it is a place; `next` where the one it waits for is that
// first lock.
int64_t blind_pause(Waiting& waiting, off_t place, const Lock& ahead, bool next)
{
    const bool head_seen = ahead.first >= line_first_place;
    const bool moved = head_seen && waiting.head_seen && ahead.first > waiting.head;
    const off_t went = moved ? ahead.first - waiting.head : 0;
    waiting.since_move_ns += waiting.pause_ns;
    // A move seen after the line stood a while starts the pace afresh: the
    // time since the last move seen is no measure of it.
    const bool pace_known = waiting.pace_known && waiting.since_move_ns <= longest_next_pause_ns;
    const int64_t since_move_ns = waiting.since_move_ns;
    if (moved || !head_seen) {
        waiting.pace_known = moved;
        waiting.since_move_ns = 0;
    }
    waiting.head_seen = head_seen;
    waiting.head = ahead.first;
    if (next)
        return moved ? first_pause_ns : doubled(waiting.pause_ns, longest_next_pause_ns);
    const int64_t longest = longest_blind_pause(head_seen ? place - ahead.first : line_last_place);
    if (!moved)
        return doubled(waiting.pause_ns, longest);
    if (!pace_known)
        return first_pause_ns;
    // Half the time the places left would take at the pace the head went.
    const int64_t half = since_move_ns / 2;
    const off_t ratio = (place - ahead.first) / went;
    if (half > 0 && ratio > longest / half)
        return longest;
    const int64_t paced = half * static_cast<int64_t>(ratio);
    return paced < first_pause_ns ? first_pause_ns : (paced > longest ? longest : paced);
}

// Waits for `whom`, and for `before` if it is given, for a pause that
// `next_pause` computes from the last.
template <class NextPause>
void wait_for_one(Waiting& waiting, const Lock& whom, const Lock* before, NextPause next_pause)
{
    if (!waiting.waiting || !same_lock(whom, waiting.whom)) {
        waiting.waiting = true;
        waiting.whom = whom;
        waiting.blind = whom.pid <= 0;
        waiting.watched_ns = 0;
        // A watched place's holder wakes readint when it ends; a chooser's
        // mark, or one that cannot be watched, goes with nothing to show it.
        waiting.pause_ns =
            !waiting.blind && whom.first >= line_first_place ? first_watched_pause_ns : first_pause_ns;
    } else {
        // A holder that ended while its lock stays cannot be watched: its
        // pidfd would wake readint at once, again and again.
        waiting.blind =
            waiting.blind || (waiting.waited != Waited::paused && waiting.waited != Waited::moved);
        waiting.pause_ns = next_pause();
    }
    // Likewise the one before it.
    pid_t before_pid = before != nullptr && before->pid > 0 ? before->pid : 0;
    if (before_pid > 0 && waiting.waited == Waited::moved && same_lock(*before, waiting.watched_before))
        before_pid = 0;
    waiting.watched_before = before != nullptr ? *before : Lock{};
    if (waiting.blind) {
        stop_watching(waiting.watch);
        wait_blind(waiting.pause_ns);
        waiting.waited = Waited::blind;
    } else {
        waiting.waited = wait_for(waiting.watch, whom.pid, before_pid, waiting.pause_ns);
    }
    waiting.watched_ns += waiting.pause_ns;
}

} // namespace

void wait_in_line(Waiting& waiting, int fd, off_t place, const Lock& ahead)
{
    // One watched that still runs, and has been waited for a while, stays
    // the one: no look is needed to find it again.
    const bool settled = waiting.waiting && !waiting.blind && waiting.waited == Waited::paused &&
        waiting.watched_ns > settling_ns;
    const Lock whom = settled ? waiting.whom : just_ahead(fd, place, ahead);
    // Whether whom is next, and if not, the one before it, whose end wakes
    // readint too: looked for again where whom is new or has moved up, and
    // by one that cannot watch, at every wake, to keep pace with the line.
    const bool same_whom = waiting.waiting && same_lock(whom, waiting.whom);
    if (!same_whom || waiting.waited == Waited::moved || waiting.blind) {
        waiting.whom_next = true;
        waiting.before_whom = {};
        if (whom.first > line_choosing) {
            const Seen seen = look(fd, line_choosing, whom.first - 1, LeftOut::this_description);
            if (seen.held) {
                waiting.whom_next = false;
                waiting.before_whom = just_ahead(fd, whom.first, seen.lock);
            }
        }
    }
    const bool next = waiting.whom_next;
    const Lock before = waiting.before_whom;
    wait_for_one(waiting, whom, next ? nullptr : &before, [&] {
        if (waiting.blind)
            return blind_pause(waiting, place, ahead, next);
        return doubled(waiting.pause_ns, next ? longest_next_watched_pause_ns : longest_watched_pause_ns);
    });
}

void wait_to_choose(Waiting& waiting, const Lock& blocker)
{
    wait_for_one(waiting, blocker, nullptr, [&] {
        return doubled(
            waiting.pause_ns, waiting.blind ? longest_next_pause_ns : longest_next_watched_pause_ns);
    });
}

void stop_waiting(Waiting& waiting) { stop_watching(waiting.watch); }
