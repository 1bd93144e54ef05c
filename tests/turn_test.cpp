// The line of src/turn.cpp against a fake kernel (fake_kernel.hpp): others
// in line, choosers, ties, foreign locks of every extent and kind, holders
// that go, cannot be seen or leave their locks behind, and locks and looks
// that fail. The others act as the readint under test locks, looks or
// waits, so that every case runs the same way on every machine, in no
// time and without root.
//
// Each case is checked twice: for what must hold however readint waits
// (KeepsTheLine), and for where the waiting policy of src/waiting.cpp puts
// it and whom it waits for (WaitsAsThePolicySays). A change of the policy
// or of the search may fail the second and never the first.

#include "fake_kernel.hpp"
#include "locks.hpp"
#include "turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fake::Call;
using fake::CallKind;
using fake::Entry;
using fake::Kind;
using fake::Owner;
using fake::System;

// The readint under test: its pid, and its open file description.
constexpr int readint = 1;
constexpr Owner readint_process{Kind::process, readint};
constexpr Owner own_description{Kind::description, 1};

constexpr off_t choosing = line_choosing;
constexpr off_t first = line_first_place;
constexpr off_t top = line_last_place;

// A lock in the table when readint comes.
struct Held {
    Owner owner;
    short type;
    off_t from;
    off_t to;
};

Held place(int pid, off_t at) { return {{Kind::process, pid}, F_RDLCK, at, at}; }
Held lock_of(int pid, off_t from, off_t to, short type) { return {{Kind::process, pid}, type, from, to}; }
Held on_own_description(off_t from, off_t to, short type) { return {own_description, type, from, to}; }
Held on_description(int description, off_t from, off_t to)
{
    return {{Kind::description, description}, F_RDLCK, from, to};
}
// A lock of readint's own process that came through its exec.
Held from_before_exec(off_t from, off_t to) { return {readint_process, F_RDLCK, from, to}; }

// How many times readint has waited so far: what a test's wait acts on.
long waits_so_far(const System& s)
{
    return std::count_if(
        s.calls.begin(), s.calls.end(), [](const Call& c) { return c.kind == CallKind::wait; });
}

bool in_line_bytes(const Entry& e) { return e.last >= choosing; }
bool a_place(const Entry& e) { return e.first == e.last && e.first >= first; }

// The first lock of another in the line's bytes lets go: its process ends,
// or its description's lock goes.
void head_leaves(System& s)
{
    const auto& all = s.locks.entries();
    const auto head = std::find_if(all.begin(), all.end(),
        [](const Entry& e) { return !fake::owned_by(e.owner, readint) && in_line_bytes(e); });
    if (head == all.end())
        return;
    const Owner owner = head->owner;
    if (owner.kind == Kind::process) {
        s.end(owner.id);
        if (s.process(owner.id).locks_stay)
            return;
    }
    s.locks.remove_all_of(owner);
}

// By default, the one ahead goes while readint waits.
Waited head_leaves_while_waiting(System& s, pid_t holder, int64_t)
{
    head_leaves(s);
    if (holder <= 0)
        return Waited::blind;
    return s.has_ended(holder) ? Waited::ended : Waited::paused;
}

struct TurnCase {
    const char* label;
    std::vector<Held> before;
    std::function<void(System&)> set_up; // quirks of the processes, and what the others do
    bool in_line;                        // false only where readint must go alone
    off_t place;                         // the policy's: where it waits
    std::vector<pid_t> waits;            // the policy's: whom it waits for, in order; 0 blind
};

void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.label; }

// Behind 10 at the first place, 11 leaves at once from first + 1; once
// readint has its place at first + 2, 12 comes to first + 1 while it
// chooses, stays there for `waits_there` of readint's waits for it, then
// settles at first + 9. 10 ends at the first wait for anyone else.
std::function<void(System&)> chooser_passing_ahead(int waits_there)
{
    return [waits_there](System& s) {
        s.after_call = [](System& s, int) {
            const Call& c = s.calls.back();
            if (c.kind == CallKind::unlock && c.from == choosing && s.find(12) == nullptr) {
                s.locks.set({Kind::process, s.process(12).pid}, F_RDLCK, choosing, choosing);
                s.locks.set({Kind::process, 12}, F_RDLCK, first + 1, first + 1);
            }
        };
        s.locks.set({Kind::process, 11}, F_RDLCK, first + 1, first + 1);
        auto waited_for_12 = std::make_shared<int>(0);
        s.wait = [waits_there, waited_for_12](System& s, pid_t holder, int64_t) {
            const std::vector<Entry> twelves = s.locks.of({Kind::process, 12});
            const bool passing = std::any_of(
                twelves.begin(), twelves.end(), [](const Entry& e) { return e.first == first + 1; });
            if (holder == 12 && passing) {
                if (++*waited_for_12 == waits_there) {
                    s.locks.set({Kind::process, 12}, F_UNLCK, first + 1, first + 1);
                    s.locks.set({Kind::process, 12}, F_RDLCK, first + 9, first + 9);
                    s.locks.set({Kind::process, 12}, F_UNLCK, choosing, choosing);
                }
                return Waited::paused;
            }
            if (holder == 11) {
                s.end(11);
                return Waited::ended;
            }
            s.end(10);
            return Waited::ended;
        };
    };
}

const TurnCase cases[] = {
    {"alone_in_line", {}, nullptr, true, first, {}},
    {"behind_one", {place(10, first)}, nullptr, true, first + 1, {10}},
    // The head of the line goes each time readint waits: it sleeps on the
    // one just ahead of it all the while, never on the head.
    {"behind_three_it_sleeps_on_the_one_just_ahead",
        {place(10, first), place(11, first + 1), place(12, first + 2)}, nullptr, true, first + 3,
        {12, 12, 12}},
    // One left the line from its middle: the place after the head is free,
    // but one behind it was there first.
    {"behind_a_gap_in_the_line", {place(10, first), place(11, first + 2)}, nullptr, true, first + 3,
        {11, 11}},
    // Another locks the first place as readint does, alone on the input:
    // readint moves on to the next.
    {"a_tie_where_it_came_alone", {},
        [](System& s) {
            s.after_call = [](System& s, int) {
                const Call& c = s.calls.back();
                if (c.kind == CallKind::lock && c.from == first && s.calls.size() == 1)
                    s.locks.set({Kind::process, 11}, F_RDLCK, first, first);
            };
        },
        true, first + 1, {11}},
    // Another locks the byte readint chose after its search: readint moves on.
    {"a_tie_after_the_search", {place(10, first)},
        [](System& s) {
            s.after_call = [](System& s, int) {
                const Call& c = s.calls.back();
                if (c.kind == CallKind::lock && c.from == first + 1 &&
                    s.locks.of({Kind::process, 11}).empty())
                    s.locks.set({Kind::process, 11}, F_RDLCK, first + 1, first + 1);
            };
        },
        true, first + 2, {11, 11}},
    // One that was choosing before readint took its place may yet take an
    // earlier one: readint waits until no one is choosing.
    {"a_chooser_arriving_while_it_waits", {place(10, first)},
        [](System& s) {
            s.wait = [](System& s, pid_t holder, int64_t) {
                if (holder == 10) {
                    s.end(10);
                    s.locks.set({Kind::process, 12}, F_RDLCK, choosing, choosing);
                    return Waited::ended;
                }
                s.locks.set({Kind::process, 12}, F_RDLCK, first + 2, first + 2);
                s.locks.set({Kind::process, 12}, F_UNLCK, choosing, choosing);
                return Waited::paused;
            };
        },
        true, first + 1, {10, 12}},
    {"a_chooser_arriving_as_it_unmarks", {place(10, first)},
        [](System& s) {
            s.after_call = [](System& s, int) {
                const Call& c = s.calls.back();
                if (c.kind == CallKind::unlock && c.from == choosing && s.find(12) == nullptr)
                    s.locks.set({Kind::process, s.process(12).pid}, F_RDLCK, choosing, choosing);
            };
        },
        true, first + 1, {10, 12}},
    {"a_read_lock_of_the_whole_input", {lock_of(20, 0, top, F_RDLCK)}, nullptr, true, first, {20}},
    {"a_write_lock_of_the_choosing_byte", {lock_of(21, choosing, choosing, F_WRLCK)}, nullptr, true, first,
        {21}},
    {"a_write_lock_of_a_place", {lock_of(22, first, first, F_WRLCK)}, nullptr, true, first + 1, {22}},
    {"a_lock_just_below_the_largest_offset", {lock_of(23, top - 1, top - 1, F_RDLCK)}, nullptr, true, top,
        {23}},
    {"a_lock_of_the_largest_offset", {lock_of(23, top, top, F_RDLCK)}, nullptr, true, first, {23}},
    {"a_lock_of_a_place_by_one_it_cannot_see", {place(40, first)},
        [](System& s) { s.process(40).seen = false; }, true, first + 1, {0}},
    {"a_lock_of_another_description", {on_description(30, first, first)}, nullptr, true, first + 1, {0}},
    // Locks of readint's own open file description go only when it closes
    // the input: they are no one ahead, and never waited for.
    {"a_lock_left_on_its_own_description_of_the_choosing_byte",
        {on_own_description(choosing, choosing, F_RDLCK)}, nullptr, true, first, {}},
    {"a_lock_left_on_its_own_description_of_the_first_place", {on_own_description(first, first, F_RDLCK)},
        nullptr, true, first + 1, {}},
    {"a_write_lock_left_on_its_own_description_of_the_choosing_byte",
        {on_own_description(choosing, choosing, F_WRLCK)}, nullptr, true, first, {}},
    {"write_locks_of_every_choosing_byte", {lock_of(24, choosing, line_last_choosing, F_WRLCK)}, nullptr,
        true, first, {24}},
    // One that leaves no place hides everyone: it is waited for, as for
    // one that closes the description at last.
    {"a_lock_left_on_its_own_description_of_all_the_places", {on_own_description(first, top, F_RDLCK)},
        [](System& s) {
            s.wait = [](System& s, pid_t, int64_t) {
                if (waits_so_far(s) == 3)
                    s.locks.remove_all_of(own_description);
                return Waited::blind;
            };
        },
        true, first, {0, 0, 0}},
    // Locks that came through an exec are readint's own now, and none is a
    // place: none stands in its way.
    {"a_lock_of_its_own_from_before_an_exec", {from_before_exec(first, first + 5)}, nullptr, true, first, {}},
    {"a_lock_of_its_own_ahead_from_before_an_exec",
        {from_before_exec(first, first + 5), place(10, first + 6)}, nullptr, true, first + 7, {10}},
    {"a_lock_of_its_own_of_every_place_from_before_an_exec", {from_before_exec(first, top)}, nullptr, true,
        first, {}},
    // A lock refused as if someone held it, with no one to be seen there,
    // as a filter may answer, or a lock let go and taken again between two
    // looks: readint waits, and never goes on alone.
    {"locks_answered_as_held_with_no_one_there", {},
        [](System& s) { s.process(readint).locks_answered_busy = 20; }, true, first, {0}},
    // A holder that has ended and left its lock behind, to a process that
    // shares its descriptors: its pidfd would wake readint at once, so
    // readint waits for it as for one it cannot watch.
    {"a_holder_ended_whose_lock_stays", {place(10, first)},
        [](System& s) {
            s.process(10).locks_stay = true;
            s.end(10);
            s.wait = [](System& s, pid_t holder, int64_t) {
                if (waits_so_far(s) == 3)
                    s.locks.remove_all_of({Kind::process, 10});
                return holder > 0 ? Waited::ended : Waited::blind;
            };
        },
        true, first + 1, {10, 0, 0}},
    // A lock that shows readint's own pid but is not its own: a process that
    // shared its old table of descriptors took it. Letting go does nothing;
    // readint waits for it as for another's.
    {"a_lock_with_its_own_pid_it_cannot_let_go", {place(99, first)},
        [](System& s) {
            s.process(99).shown_as = readint;
            s.wait = [](System& s, pid_t, int64_t) {
                if (waits_so_far(s) == 3)
                    s.end(99);
                return Waited::paused;
            };
        },
        true, first + 1, {readint, readint, readint}},
    // One that chooses passes through a byte just ahead of readint and
    // settles behind it: readint, which took it for the one just ahead,
    // waits for the one truly ahead once it has moved, however long it
    // stood ahead.
    {"a_chooser_passing_ahead_settles_behind", {place(10, first)}, chooser_passing_ahead(1), true, first + 2,
        {11, 12, 10}},
    {"a_chooser_passing_ahead_settles_behind_late", {place(10, first)}, chooser_passing_ahead(4), true,
        first + 2, {11, 12, 12, 12, 12, 10}},
    {"locks_refused", {}, [](System& s) { s.process(readint).locks_refused = true; }, false, 0, {}},
    // F_GETLK refused, by a filter say: readint keeps its place as a lock of
    // a description of its own, and looks past it with F_OFD_GETLK.
    {"looks_of_its_process_refused", {place(10, first)},
        [](System& s) { s.process(readint).process_looks_refused = true; }, true, first + 1, {10}},
    // And where it can have no such description: alone, once no one is in line.
    {"looks_of_its_process_refused_and_no_description_of_its_own", {place(10, first)},
        [](System& s) {
            s.process(readint).process_looks_refused = true;
            s.process(readint).own_description_refused = true;
        },
        false, 0, {10}},
    // F_OFD_GETLK refused, by a filter say: F_GETLK does.
    {"looks_of_its_description_refused", {place(10, first)},
        [](System& s) { s.process(readint).description_looks_refused = true; }, true, first + 1, {10}},
    {"the_first_look_fails", {}, [](System& s) { s.process(readint).looks_before_failing = 0; }, false, 0,
        {}},
    {"a_look_fails_in_line", {place(10, first)},
        [](System& s) {
            s.wait = [](System& s, pid_t, int64_t) {
                s.process(readint).looks_before_failing = 0;
                return Waited::paused;
            };
        },
        false, 0, {10}},
};

// What a run of take_turn came to, and what the fake saw of it.
struct Outcome {
    Turn turn;
    std::vector<Entry> held_at_turn;   // readint's locks in the line's bytes then
    std::vector<Entry> others_at_turn; // everyone else's
    std::vector<Entry> held_after_end; // readint's, once it has ended its turn
    std::vector<Entry> places_at_mark; // others' places when readint last marked
    std::vector<Entry> held_before;    // readint's own, from before its exec
    std::vector<Call> calls;
    std::vector<std::string> waited_behind; // waits for one not ahead of readint
};

std::vector<Entry> of_readint(const System& s)
{
    std::vector<Entry> mine;
    for (const Entry& e : s.locks.held_by(readint))
        if (in_line_bytes(e))
            mine.push_back(e);
    return mine;
}

Outcome run(const TurnCase& c)
{
    System s;
    s.process(readint);
    for (const Held& h : c.before) {
        if (h.owner.kind == Kind::process)
            s.process(h.owner.id);
        s.locks.set(h.owner, h.type, h.from, h.to);
    }
    s.wait = head_leaves_while_waiting;
    if (c.set_up)
        c.set_up(s);
    Outcome r;
    r.held_before = of_readint(s);
    // The others' places whenever readint marks, and whom it waits for.
    const auto others_act = s.after_call;
    s.after_call = [&](System& s, int pid) {
        const Call& call = s.calls.back();
        if (call.kind == CallKind::lock && call.from <= line_last_choosing && call.locked == Locked::yes) {
            r.places_at_mark.clear();
            for (const Entry& e : s.locks.entries())
                if (!fake::owned_by(e.owner, readint) && a_place(e))
                    r.places_at_mark.push_back(e);
        }
        others_act(s, pid);
    };
    const auto wait = s.wait;
    s.wait = [&](System& s, pid_t holder, int64_t pause_ns) {
        // Readint's place, once it has one and no mark: whom it waits for
        // must hold a lock before it.
        const std::vector<Entry> mine = of_readint(s);
        const bool marked = std::any_of(
            mine.begin(), mine.end(), [](const Entry& e) { return e.first <= line_last_choosing; });
        if (holder > 0 && !marked && !mine.empty()) {
            const off_t at = mine.back().last;
            const auto& all = s.locks.entries();
            const bool ahead = std::any_of(all.begin(), all.end(), [&](const Entry& e) {
                return !fake::owned_by(e.owner, readint) && s.seen_pid(s.process(readint), e) == holder &&
                    e.first < at && in_line_bytes(e);
            });
            if (!ahead)
                r.waited_behind.push_back("pid " + std::to_string(holder) + ", with readint at " +
                    fake::name_of(at) + ":" + s.describe());
        }
        return wait(s, holder, pause_ns);
    };
    fake::current = &s;
    s.running = readint;
    r.turn = take_turn(0);
    r.held_at_turn = of_readint(s);
    for (const Entry& e : s.locks.entries())
        if (!fake::owned_by(e.owner, readint))
            r.others_at_turn.push_back(e);
    Turn ending = r.turn;
    end_turn(ending);
    r.held_after_end = of_readint(s);
    fake::current = nullptr;
    r.calls = s.calls;
    return r;
}

std::string trace(const Outcome& r)
{
    std::string all = fake::legend;
    for (const Call& c : r.calls)
        all += "  " + fake::describe(c) + "\n";
    return all;
}

class TurnCases : public testing::TestWithParam<TurnCase> {};

// readint takes the turn only after a look from the first choosing byte to
// just before its place found no one; its place is no one else's, and after
// every place that was there when it chose; it holds no mark then, and
// nothing once its turn has ended. It goes alone only where it must, and
// waits only for someone ahead of it.
TEST_P(TurnCases, KeepsTheLine)
{
    const TurnCase& c = GetParam();
    const Outcome r = run(c);
    ASSERT_EQ(r.turn.in_line, c.in_line) << trace(r);
    EXPECT_TRUE(r.waited_behind.empty()) << "waited for one behind it: " << r.waited_behind.front();
    EXPECT_TRUE(r.held_after_end.empty()) << "it holds line's bytes after its turn";
    if (!c.in_line) {
        EXPECT_EQ(r.held_at_turn.size(), r.held_before.size()) << "going alone, it still holds a byte";
        return;
    }
    const off_t p = r.turn.place;
    ASSERT_GE(p, first);
    const auto last_look = std::find_if(
        r.calls.rbegin(), r.calls.rend(), [](const Call& call) { return call.kind == CallKind::look; });
    ASSERT_NE(last_look, r.calls.rend());
    const std::string said = fake::describe(*last_look);
    EXPECT_TRUE(!last_look->seen.held && !last_look->seen.failed) << "its last look found someone: " << said;
    EXPECT_LE(last_look->from, choosing) << "its last look left out bytes before its place: " << said;
    EXPECT_GE(last_look->to, p - 1) << "its last look left out bytes before its place: " << said;
    const bool holds_place = std::any_of(r.held_at_turn.begin(), r.held_at_turn.end(),
        [&](const Entry& e) { return e.first <= p && p <= e.last; });
    EXPECT_TRUE(holds_place) << "it does not hold its place " << fake::name_of(p);
    for (const Entry& e : r.others_at_turn)
        EXPECT_FALSE(a_place(e) && e.first == p && e.owner.kind == Kind::process)
            << "its place " << fake::name_of(p) << " is also pid " << e.owner.id << "'s";
    for (const Entry& e : r.places_at_mark) {
        const bool stayed = std::any_of(r.others_at_turn.begin(), r.others_at_turn.end(),
            [&](const Entry& o) { return o.owner == e.owner && o.first == e.first; });
        EXPECT_FALSE(stayed && e.first > p) << "it took " << fake::name_of(p) << ", ahead of pid "
                                            << e.owner.id << " at " << fake::name_of(e.first);
    }
    for (const Entry& e : r.held_at_turn) {
        const bool before = std::any_of(r.held_before.begin(), r.held_before.end(),
            [&](const Entry& b) { return b.first <= e.first && e.first <= b.last; });
        EXPECT_FALSE(e.first <= line_last_choosing && !before)
            << "it still holds a choosing byte, " << fake::range_of(e.first, e.last);
    }
}

std::vector<pid_t> whom(const std::vector<Call>& calls)
{
    std::vector<pid_t> pids;
    for (const Call& c : calls)
        if (c.kind == CallKind::wait)
            pids.push_back(c.holder);
    return pids;
}

TEST_P(TurnCases, WaitsAsThePolicySays)
{
    const TurnCase& c = GetParam();
    const Outcome r = run(c);
    EXPECT_EQ(r.turn.place, c.place) << trace(r);
    EXPECT_EQ(whom(r.calls), c.waits) << trace(r);
}

INSTANTIATE_TEST_SUITE_P(Turn, TurnCases, testing::ValuesIn(cases),
    [](const auto& info) { return std::string(info.param.label); });

// The waits of a run.
std::vector<const Call*> waits_of(const std::vector<Call>& calls)
{
    std::vector<const Call*> waits;
    for (const Call& c : calls)
        if (c.kind == CallKind::wait)
            waits.push_back(&c);
    return waits;
}

// The pauses of the waits of a run, in microseconds.
std::vector<int64_t> pauses(const std::vector<Call>& calls)
{
    std::vector<int64_t> us;
    for (const Call& c : calls)
        if (c.kind == CallKind::wait)
            us.push_back(c.pause_ns / 1000);
    return us;
}

// A line of `count` ahead of readint, pids 100 and on, from the first place.
std::vector<Held> line_of(int count)
{
    std::vector<Held> line;
    line.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        line.push_back(place(100 + i, first + i));
    return line;
}

// Runs take_turn behind `ahead`, others' locks, with `wait` saying how each
// wait ends; returns readint's calls.
Outcome behind(const std::vector<Held>& ahead, const std::function<void(System&)>& set_up)
{
    TurnCase c{"", ahead, set_up, true, 0, {}};
    return run(c);
}

// The bounds that readint(1) promises for the waiting. The policy's own
// pauses are its to choose within them; these tests hold it to no more.
constexpr int64_t second_ns = 1'000'000'000;      // a watched holder that runs on
constexpr int64_t tenth_ns = 100'000'000;         // one it cannot watch, when next
constexpr int64_t per_place_ahead_ns = 2'000'000; // further back, while the line stands
constexpr int64_t minute_ns = 60'000'000'000;     // on an empty input, unless something comes

// The longest a wait may sleep: its pause, or on an empty input its idle time.
int64_t slept_up_to(const Call& wait) { return wait.idle_ns > 0 ? wait.idle_ns : wait.pause_ns; }

// Whether pauses never shrink, and end longer than they began: readint
// backs off while nothing changes.
bool backs_off(const std::vector<int64_t>& us)
{
    return !us.empty() && std::is_sorted(us.begin(), us.end()) && us.back() > us.front();
}

// While the same holder stays, readint looks again less and less often,
// but within a second where the holder's end would wake it and within a
// tenth where nothing would: it cannot see the holder, or cannot watch it.
TEST(TurnPolicy, LooksAgainLessOftenWhileTheLineStands)
{
    struct Holder {
        const char* what;
        std::function<void(System&)> quirk;
        int64_t within_ns;
    };
    const Holder holders[] = {
        {"watched", [](System&) {}, second_ns},
        {"in another PID namespace", [](System& s) { s.process(10).seen = false; }, tenth_ns},
        {"seen but not watched", [](System& s) { s.process(readint).watching_refused = true; }, tenth_ns},
    };
    for (const Holder& h : holders) {
        const Outcome r = behind({place(10, first)}, [&](System& s) {
            h.quirk(s);
            s.wait = [](System& s, pid_t holder, int64_t) {
                if (waits_so_far(s) == 20)
                    s.end(10);
                return holder > 0 ? Waited::paused : Waited::blind;
            };
        });
        const std::vector<int64_t> us = pauses(r.calls);
        EXPECT_EQ(us.size(), 20U) << h.what << trace(r);
        EXPECT_TRUE(backs_off(us)) << h.what << trace(r);
        for (const Call* wait : waits_of(r.calls))
            EXPECT_LE(slept_up_to(*wait), h.within_ns) << h.what << ": " << fake::describe(*wait);
        EXPECT_EQ(r.turn.place, first + 1) << h.what;
    }
}

// A crowd choosing shows one mark after another, each of a new chooser:
// the pauses go on growing rather than start again at every chooser, as
// each look walks the list the choosers need; still within a second.
TEST(TurnPolicy, LooksAgainLessOftenWhileACrowdChooses)
{
    const Outcome r = behind({lock_of(10, choosing, choosing, F_RDLCK)}, [](System& s) {
        s.wait = [](System& s, pid_t holder, int64_t) {
            const auto waits = waits_so_far(s);
            s.locks.remove_all_of({Kind::process, holder});
            if (waits < 20)
                s.locks.set({Kind::process, static_cast<int>(holder) + 1}, F_RDLCK, choosing, choosing);
            return Waited::paused;
        };
    });
    const std::vector<int64_t> us = pauses(r.calls);
    EXPECT_EQ(us.size(), 20U) << trace(r);
    EXPECT_TRUE(backs_off(us)) << trace(r);
    for (const Call* wait : waits_of(r.calls))
        EXPECT_LE(wait->pause_ns, second_ns) << fake::describe(*wait);
    EXPECT_EQ(r.turn.place, first);
}

// While two or more stand ahead, readint looks again less and less often,
// and wakes when the one before the one it waits for ends; once the one
// it waits for is next, it looks again at least once a second, as that one
// may end its turn and run on, its output full, say.
TEST(TurnPolicy, LooksAgainWithinASecondOnceNext)
{
    const Outcome r = behind(line_of(3), [](System& s) {
        s.wait = [](System& s, pid_t, int64_t) {
            const auto waits = waits_so_far(s);
            if (waits == 20) // the head ends: 101 is next, and 102 behind it
                s.end(100);
            if (waits == 21)
                s.end(101);
            if (waits == 30) // 102 ends its turn, and runs on
                s.locks.remove_all_of({Kind::process, 102});
            return Waited::paused;
        };
    });
    EXPECT_EQ(r.turn.place, first + 3);
    const std::vector<const Call*> waits = waits_of(r.calls);
    ASSERT_GE(waits.size(), 30U);
    const std::vector<int64_t> us = pauses(r.calls);
    const std::vector<int64_t> far_back(us.begin(), us.begin() + 20);
    EXPECT_TRUE(backs_off(far_back)) << "far back, it did not look again less often:\n" << trace(r);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i]->ahead, i <= 20 ? 101 : 0) << fake::describe(*waits[i]);
        if (i > 20) {
            EXPECT_LE(waits[i]->pause_ns, second_ns) << fake::describe(*waits[i]);
        }
    }
}

// Behind a line of those it cannot see, which moves on one place a
// millisecond, readint looks again about as the line nears it: it looks a
// few times, and soon after its turn has come. The pauses are the table's
// time.
TEST(TurnPolicy, BehindOnesItCannotSeeLooksAgainAsTheLineNears)
{
    constexpr int ahead = 100;
    constexpr int64_t each_ns = 1'000'000;
    int64_t now_ns = 0;
    int64_t gone_ns = 0; // when the last one ahead went
    const Outcome r = behind(line_of(ahead), [&](System& s) {
        for (int i = 0; i < ahead; ++i)
            s.process(100 + i).seen = false;
        s.wait = [&](System& s, pid_t, int64_t pause_ns) {
            const int64_t until = now_ns + pause_ns;
            for (int64_t next = (now_ns / each_ns + 1) * each_ns; next <= until; next += each_ns) {
                if (s.locks.entries().size() > 1) {
                    head_leaves(s);
                    gone_ns = next;
                }
            }
            now_ns = until;
            return Waited::blind;
        };
    });
    EXPECT_EQ(r.turn.place, first + ahead);
    EXPECT_EQ(gone_ns, ahead * each_ns);
    EXPECT_LE(now_ns - gone_ns, each_ns) << "it looked " << now_ns - gone_ns << " ns late";
    EXPECT_LE(pauses(r.calls).size(), 40U) << "it looked too often";
}

// Behind a line it cannot see that stands, readint looks again less and
// less often: the next in line within a tenth of a second, and further
// back within 2 ms for each place ahead of it.
TEST(TurnPolicy, BehindALineItCannotSeeThatStandsItBacksOff)
{
    for (const int ahead : {1, 500}) {
        const Outcome r = behind(line_of(ahead), [&](System& s) {
            for (int i = 0; i < ahead; ++i)
                s.process(100 + i).seen = false;
            s.wait = [](System& s, pid_t, int64_t) {
                if (waits_so_far(s) == 40)
                    for (const Entry& e : std::vector<Entry>(s.locks.entries()))
                        if (!fake::owned_by(e.owner, readint))
                            s.end(e.owner.id);
                return Waited::blind;
            };
        });
        const std::vector<int64_t> us = pauses(r.calls);
        ASSERT_EQ(us.size(), 40U) << ahead << " ahead";
        EXPECT_TRUE(backs_off(us)) << ahead << " ahead";
        const int64_t within_ns = ahead == 1 ? tenth_ns : ahead * per_place_ahead_ns;
        EXPECT_LE(us.back() * 1000, within_ns) << ahead << " ahead";
        EXPECT_EQ(r.turn.place, first + ahead);
    }
}

// Behind a line it cannot see, on an input with nothing to read, readint
// far back sleeps until something comes to it, or a minute: an idle line
// of thousands costs nothing. The next in line still looks within a tenth,
// for a holder that ends with nothing read.
TEST(TurnPolicy, OnAnEmptyInputItSleepsUntilSomethingComes)
{
    const Outcome r = behind(line_of(500), [&](System& s) {
        s.input_empty = true;
        for (int i = 0; i < 500; ++i)
            s.process(100 + i).seen = false;
        s.wait = [](System& s, pid_t, int64_t) {
            const auto waits = waits_so_far(s);
            if (waits == 5) // all but the last ahead go
                for (int pid = 100; pid < 599; ++pid)
                    s.end(pid);
            if (waits == 30)
                s.end(599);
            return Waited::blind;
        };
    });
    EXPECT_EQ(r.turn.place, first + 500);
    const std::vector<const Call*> waits = waits_of(r.calls);
    ASSERT_EQ(waits.size(), 30U);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        if (i < 5) {
            EXPECT_EQ(waits[i]->idle_ns, minute_ns) << fake::describe(*waits[i]);
        } else {
            EXPECT_LE(slept_up_to(*waits[i]), tenth_ns) << fake::describe(*waits[i]);
        }
    }
}

// The calls of a run after its first wait from which something came to an
// empty input.
std::vector<Call> after_something_came(const std::vector<Call>& calls)
{
    const auto came =
        std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.idle == Idle::data_came; });
    return came == calls.end() ? std::vector<Call>{} : std::vector<Call>(came + 1, calls.end());
}

// The next in line, on an empty input, looks again less and less often;
// once something comes, the one ahead may take its number and go: readint
// looks again as soon as it first did.
TEST(TurnPolicy, OnAnEmptyInputTheNextLooksAgainSoonOnceSomethingComes)
{
    const Outcome r = behind(line_of(1), [](System& s) {
        s.input_empty = true;
        s.process(100).seen = false;
        s.wait = [](System& s, pid_t, int64_t) {
            const auto waits = waits_so_far(s);
            if (waits == 8)
                s.input_empty = false;
            if (waits == 10)
                s.end(100);
            return Waited::blind;
        };
    });
    EXPECT_EQ(r.turn.place, first + 1);
    const std::vector<int64_t> us = pauses(r.calls);
    ASSERT_EQ(us.size(), 10U) << trace(r);
    const std::vector<int64_t> before(us.begin(), us.begin() + 8);
    EXPECT_TRUE(backs_off(before)) << trace(r);
    EXPECT_EQ(us[8], us.front()) << "once something came, it did not look again soon:\n" << trace(r);
}

// Far back on an empty input, readint sleeps until something comes. What
// comes, those ahead take first: readint sleeps a while, a quick turn for
// each of them, and where they took it all it sleeps on the input again
// without a look at the line. Where something is left, it looks, as the
// line stands: within 2 ms for each place ahead. Once the line moves, it
// keeps pace with the line as it moves now, not as it stood while idle.
TEST(TurnPolicy, OnAnEmptyInputFarBackThoseAheadTakeWhatComesFirst)
{
    constexpr int ahead = 500;
    constexpr long moves_at = 10; // the wait during which the line moves again
    const Outcome r = behind(line_of(ahead), [](System& s) {
        s.input_empty = true;
        for (int i = 0; i < ahead; ++i)
            s.process(100 + i).seen = false;
        s.wait = [](System& s, pid_t, int64_t) {
            const auto waits = waits_so_far(s);
            if (waits == 3 || waits == 7) // something comes
                s.input_empty = false;
            if (waits == 4) { // the head takes it all, and goes
                s.end(100);
                s.input_empty = true;
            }
            if (waits == moves_at)
                s.end(101);
            if (waits == moves_at + 3)
                for (int pid = 102; pid < 100 + ahead; ++pid)
                    s.end(pid);
            return Waited::blind;
        };
    });
    EXPECT_EQ(r.turn.place, first + ahead);
    // The first time, the head takes all that came.
    const std::vector<Call> first_came = after_something_came(r.calls);
    const auto slept_again = std::find_if(first_came.begin(), first_came.end(),
        [](const Call& c) { return c.kind == CallKind::wait && c.idle_ns > 0; });
    ASSERT_NE(slept_again, first_came.end()) << trace(r);
    EXPECT_EQ(std::count_if(
                  first_came.begin(), slept_again, [](const Call& c) { return c.kind == CallKind::look; }),
        0)
        << "it looked at the line, where those ahead took all that came:\n"
        << trace(r);
    EXPECT_EQ(slept_again->idle_ns, minute_ns) << trace(r);
    // The second time, something is left.
    const std::vector<Call> second_came =
        after_something_came(std::vector<Call>(slept_again, first_came.end()));
    const auto looked = std::find_if(
        second_came.begin(), second_came.end(), [](const Call& c) { return c.kind == CallKind::look; });
    ASSERT_NE(looked, second_came.end()) << trace(r);
    int64_t slept_ns = 0;
    for (auto c = second_came.begin(); c != looked; ++c) {
        EXPECT_EQ(c->idle_ns, 0) << "it slept on an input with something to read: " << fake::describe(*c);
        slept_ns += c->kind == CallKind::wait ? c->pause_ns : 0;
    }
    EXPECT_LE(slept_ns, (ahead - 1) * per_place_ahead_ns) << trace(r);
    // The line moved one place in the last pause: the minute it stood idle
    // does not slow the next look.
    const std::vector<int64_t> us = pauses(r.calls);
    ASSERT_GT(us.size(), static_cast<std::size_t>(moves_at)) << trace(r);
    EXPECT_LT(us[moves_at], us[moves_at - 1]) << "it looked again as if the line still stood:\n" << trace(r);
}

} // namespace
