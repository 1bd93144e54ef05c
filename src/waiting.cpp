// Waiting in line: whom readint waits for (the one just ahead of its place,
// watched where it can be), and how long it sleeps before it looks again.
// It decides no turn: turn.cpp's own look after every wait does. Why each
// pause is as long as it is: docs/design.md, "Waiting in line".

#include "waiting.hpp"

#include "line.hpp"

namespace {

constexpr int64_t first_pause_ns = 50'000;
constexpr int64_t first_watched_pause_ns = 10'000'000;
constexpr int64_t longest_next_watched_pause_ns = 1'000'000'000;
constexpr int64_t longest_watched_pause_ns = 30'000'000'000;
constexpr int64_t longest_next_pause_ns = 100'000'000;
constexpr int64_t blind_pause_per_place_ns = 2'000'000;
constexpr int64_t longest_blind_pause_ns = 10'000'000'000;
// One further back than the next, on an input with nothing to read, sleeps
// until something comes, looking again now and then for holders that end.
constexpr int64_t longest_idle_pause_ns = 60'000'000'000;
// The shortest time one turn takes. Data that comes to an empty input is
// taken by those ahead first, so it cannot be readint's before `left` turns,
// for one `left` places back.
constexpr int64_t quickest_turn_ns = 100'000;

bool same_lock(const Lock& a, const Lock& b)
{
    return a.first == b.first && a.last == b.last && a.pid == b.pid;
}

// A lock in the choosing bytes alone, as a chooser's mark is.
bool is_mark(const Lock& lock) { return lock.first >= line_choosing && lock.last <= line_last_choosing; }

int64_t doubled(int64_t pause_ns, int64_t longest_ns)
{
    return pause_ns < longest_ns / 2 ? pause_ns * 2 : longest_ns;
}

// The lock nearest before `place`, looking at 1, 2, 4... bytes before it,
// down to `ahead`, which one look found there.
Lock just_ahead(Locker by, off_t place, const Lock& ahead)
{
    for (off_t span = 1; place - span > ahead.last; span *= 2) {
        const Seen near = look(by, place - span, place - 1, LeftOut::this_description);
        if (near.failed)
            break;
        if (near.held)
            return near.lock;
    }
    return ahead;
}

// `per_place_ns` for each of `left` places, but no more than `longest_ns`.
int64_t per_place(off_t left, int64_t per_place_ns, int64_t longest_ns)
{
    return left < longest_ns / per_place_ns ? static_cast<int64_t>(left) * per_place_ns : longest_ns;
}

// The longest pause of one who cannot watch, `left` places after the head.
int64_t longest_blind_pause(off_t left)
{
    const int64_t scaled = per_place(left, blind_pause_per_place_ns, longest_blind_pause_ns);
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
    waiting.since_move_ns += waiting.slept_ns;
    // Data that came to an empty input starts the line afresh.
    if (waiting.idle == Idle::data_came) {
        waiting.pace_known = false;
        waiting.since_move_ns = 0;
    }
    const bool pace_known = waiting.pace_known;
    const int64_t since_move_ns = waiting.since_move_ns;
    if (moved || !head_seen) {
        waiting.pace_known = moved;
        waiting.since_move_ns = 0;
    }
    waiting.head_seen = head_seen;
    waiting.head = ahead.first;
    if (next)
        return moved || waiting.idle == Idle::data_came ? first_pause_ns
                                                        : doubled(waiting.pause_ns, longest_next_pause_ns);
    const int64_t longest = longest_blind_pause(head_seen ? place - ahead.first : line_last_place);
    if (!moved)
        return doubled(waiting.pause_ns, longest);
    if (!pace_known)
        return first_pause_ns;
    // A quarter of the time the places left would take at the pace the
    // head went (design.md, "Waiting in line", says why a quarter). A line
    // that stood a while gives a slow pace, but never past `longest`.
    const double paced = static_cast<double>(since_move_ns) / 4 * static_cast<double>(place - ahead.first) /
        static_cast<double>(went);
    if (paced >= static_cast<double>(longest))
        return longest;
    return paced < first_pause_ns ? first_pause_ns : static_cast<int64_t>(paced);
}

// How one that cannot watch sleeps on an input with nothing to read.
struct Asleep {
    int input = -1;            // -1: the pause is slept whatever the input holds
    int64_t idle_ns = 0;       // the longest sleep while it has nothing; 0: the pause
    int64_t after_data_ns = 0; // once data came, the sleep before the next look
};

// Sleeps blind for waiting.pause_ns, or as `asleep` says.
void sleep_blind(Waiting& waiting, const Asleep& asleep)
{
    const int64_t idle_ns = asleep.idle_ns > 0 ? asleep.idle_ns : waiting.pause_ns;
    Idle idle = wait_blind(asleep.input, waiting.pause_ns, idle_ns);
    waiting.slept_ns = idle == Idle::stayed_empty ? idle_ns : waiting.pause_ns;
    const bool came = idle == Idle::data_came;
    // Those ahead take what came first. Where they took all of it, the
    // input is empty again, and readint sleeps on it again without a look.
    while (idle == Idle::data_came && asleep.after_data_ns > 0) {
        (void)wait_blind(-1, asleep.after_data_ns, 0);
        idle = wait_blind(asleep.input, 0, idle_ns);
        waiting.slept_ns += asleep.after_data_ns + (idle == Idle::stayed_empty ? idle_ns : 0);
    }
    waiting.idle = came && idle != Idle::stayed_empty ? Idle::data_came : idle;
}

// Waits for `whom`, and for `before` if it is given, for a pause that
// `next_pause` computes from the last.
template <class NextPause>
void wait_for_one(
    Waiting& waiting, const Lock& whom, const Lock* before, NextPause next_pause, const Asleep& asleep)
{
    if (!waiting.whom_known || !same_lock(whom, waiting.whom)) {
        // One chooser's mark after another is a crowd choosing: each look
        // at it walks the input's whole list of locks, which the choosers
        // need, so the pauses go on growing rather than start again.
        const bool choosers_again = waiting.whom_known && is_mark(waiting.whom) && is_mark(whom);
        waiting.whom_known = true;
        waiting.whom = whom;
        waiting.blind = whom.pid <= 0;
        // A watched place's holder wakes readint when it ends; a chooser's
        // mark, or one that cannot be watched, goes with nothing to show it.
        if (choosers_again)
            waiting.pause_ns = doubled(waiting.pause_ns, longest_next_pause_ns);
        else
            waiting.pause_ns =
                !waiting.blind && whom.first >= line_first_place ? first_watched_pause_ns : first_pause_ns;
    } else {
        // A holder that ended while its lock stays cannot be watched: its
        // pidfd would wake readint at once, again and again.
        waiting.blind =
            waiting.blind || (waiting.waited != Waited::paused && waiting.waited != Waited::ahead_ended);
        waiting.pause_ns = next_pause();
    }
    // The one before whom is watched only while its holder still runs.
    pid_t before_pid = before != nullptr && before->pid > 0 ? before->pid : 0;
    if (before_pid > 0 && waiting.waited == Waited::ahead_ended && same_lock(*before, waiting.watched_before))
        before_pid = 0;
    waiting.watched_before = before != nullptr ? *before : Lock{};
    if (waiting.blind) {
        stop_watching(waiting.watch);
        sleep_blind(waiting, asleep);
        waiting.waited = Waited::blind;
    } else {
        waiting.waited = wait_for(waiting.watch, whom.pid, before_pid, waiting.pause_ns);
        waiting.slept_ns = waiting.pause_ns;
        waiting.idle = Idle::paused;
    }
}

} // namespace

void wait_in_line(Waiting& waiting, Locker by, int input, off_t place, const Lock& ahead)
{
    // Where the holder waited for still runs and still holds the same lock,
    // one look at that lock's bytes confirms it, and no search is needed.
    // A chooser's lock may have moved, so a lock of a chooser is looked
    // for again.
    bool settled = waiting.whom_known && !waiting.blind && waiting.waited == Waited::paused;
    if (settled) {
        const Seen there = look(by, waiting.whom.first, waiting.whom.last, LeftOut::this_description);
        settled = !there.failed && there.held && same_lock(there.lock, waiting.whom);
    }
    const Lock whom = settled ? waiting.whom : just_ahead(by, place, ahead);
    // Whether whom is next, and if not, the one before it, whose end wakes
    // readint too: looked for again where whom is new or has moved up, and
    // by one that cannot watch, at every wake, to keep pace with the line.
    // The one before whom is only watched with whom.
    const bool same_whom = waiting.whom_known && same_lock(whom, waiting.whom);
    const bool whom_blind = whom.pid <= 0 || (same_whom && waiting.blind);
    if (!same_whom || waiting.waited == Waited::ahead_ended || waiting.blind) {
        waiting.whom_next = true;
        waiting.before_whom = {};
        if (whom.first > line_choosing) {
            const Seen seen = look(by, line_choosing, whom.first - 1, LeftOut::this_description);
            if (seen.held) {
                waiting.whom_next = false;
                waiting.before_whom = whom_blind ? seen.lock : just_ahead(by, whom.first, seen.lock);
            }
        }
    }
    const bool next = waiting.whom_next;
    const Lock before = waiting.before_whom;
    Asleep asleep;
    asleep.input = input;
    if (!next) {
        const off_t left = place - (ahead.first >= line_first_place ? ahead.first : line_first_place);
        asleep.idle_ns = longest_idle_pause_ns;
        asleep.after_data_ns = per_place(left, quickest_turn_ns, longest_blind_pause_ns);
    }
    wait_for_one(
        waiting, whom, next ? nullptr : &before,
        [&] {
            if (waiting.blind)
                return blind_pause(waiting, place, ahead, next);
            if (next)
                return doubled(waiting.pause_ns, longest_next_watched_pause_ns);
            // Further back only a holder's end moves the line, and wakes
            // readint: the look for one that moved away need not be often.
            return doubled(doubled(waiting.pause_ns, longest_watched_pause_ns), longest_watched_pause_ns);
        },
        asleep);
}

void wait_to_choose(Waiting& waiting, const Lock& blocker)
{
    wait_for_one(
        waiting, blocker, nullptr,
        [&] {
            return doubled(
                waiting.pause_ns, waiting.blind ? longest_next_pause_ns : longest_next_watched_pause_ns);
        },
        Asleep{});
}

void stop_waiting(Waiting& waiting) { stop_watching(waiting.watch); }
