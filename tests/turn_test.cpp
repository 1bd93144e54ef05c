// The line of turn.cpp against a fake table of locks instead of the
// kernel's: others in line, choosers, ties, foreign locks of every extent
// and kind, holders that go or cannot be seen, and locks that fail. The
// table answers as the kernel does (turn.hpp has the rules), and the others
// act when the readint under test locks, unlocks or waits, so that every
// case runs the same way on every machine, in no time and without root.
// The line reads no clock, so no clock appears here.

#include "locks.hpp"
#include "turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr off_t choosing = line_choosing;
constexpr off_t first = line_first_place;
constexpr off_t top = line_last_place;

// Whose a lock is. The readint under test is `readint`; its open file
// description is `own`.
enum class Owner : std::uint8_t { readint, process, own, description };

struct FakeLock {
    Owner owner;
    int who; // names the holder; for a process, the pid readint sees
    off_t first;
    off_t last;
    short type;
    bool unseen = false; // a process readint cannot see: another PID namespace's
};

FakeLock place(int who, off_t at) { return {Owner::process, who, at, at, F_RDLCK}; }
FakeLock unseen_place(int who, off_t at) { return {Owner::process, who, at, at, F_RDLCK, true}; }
FakeLock lock_of(int who, off_t from, off_t to, short type) { return {Owner::process, who, from, to, type}; }
FakeLock left_on_own(off_t from, off_t to, short type) { return {Owner::own, -1, from, to, type}; }
FakeLock of_another_description(int who, off_t from, off_t to)
{
    return {Owner::description, who, from, to, F_RDLCK};
}

struct Wait {
    pid_t pid;
    int64_t pause_ns;
    bool operator==(const Wait&) const = default;
};

void PrintTo(const Wait& w, std::ostream* out) { *out << "{pid " << w.pid << ", " << w.pause_ns << " ns}"; }

// The table, in the kernel's order: a holder's locks keep the place of its
// first, the oldest holder first.
struct Table {
    std::vector<FakeLock> locks;
    std::vector<Wait> waits;
    bool refuse_locks = false;
    int answered_busy = 0;   // locks answered as held by someone, with nothing to be seen
    bool ended_kept = false; // a holder that ends keeps its locks: another process shares its descriptors
    int looks_before_failing = -1; // -1: looks never fail
    // What the others do when readint has locked or unlocked a byte, or as
    // it waits for a lock.
    std::function<void(Table&, off_t)> after_lock = [](Table&, off_t) {};
    std::function<void(Table&, off_t)> after_unlock = [](Table&, off_t) {};
    std::function<void(Table&, const Held&)> while_waiting = [](Table& t, const Held& lock) {
        t.leaves(lock);
    };

    void add(const FakeLock& lock)
    {
        const auto same_holder = [&](const FakeLock& l) {
            return l.owner == lock.owner && l.who == lock.who;
        };
        const auto last_of_it = std::find_if(locks.rbegin(), locks.rend(), same_holder);
        locks.insert(last_of_it == locks.rend() ? locks.end() : last_of_it.base(), lock);
    }
    // Whoever holds the lock waited for lets all of its locks go.
    void leaves(const Held& lock)
    {
        const auto held = std::find_if(locks.begin(), locks.end(), [&](const FakeLock& l) {
            return l.owner != Owner::readint && l.first == lock.first && l.last == lock.last;
        });
        if (held != locks.end())
            leaves(held->owner, held->who);
    }
    // The first in line, of the places, lets all of its locks go.
    void head_leaves()
    {
        const auto head =
            std::min_element(locks.begin(), locks.end(), [](const FakeLock& a, const FakeLock& b) {
                return (a.owner == Owner::readint ? top : a.first) <
                    (b.owner == Owner::readint ? top : b.first);
            });
        if (head != locks.end() && head->owner != Owner::readint)
            leaves(head->owner, head->who);
    }
    void leaves(Owner owner, int who)
    {
        std::erase_if(locks, [&](const FakeLock& l) { return l.owner == owner && l.who == who; });
    }
    std::vector<FakeLock> of_readint() const
    {
        std::vector<FakeLock> mine;
        std::copy_if(locks.begin(), locks.end(), std::back_inserter(mine),
            [](const FakeLock& l) { return l.owner == Owner::readint; });
        return mine;
    }
};

Table* table = nullptr;

bool overlap(const FakeLock& l, off_t from, off_t to) { return l.first <= to && from <= l.last; }

// Behind a line of those it cannot see, which moves on one place a
// millisecond, readint looks again about as the line nears it: with
// pauses of half the time the places left would take at the pace seen, it
// looks a few times, and soon after its turn has come. The pauses are the
// table's time.
TEST(Line, BehindOnesItCannotSeeLooksAgainAsTheLineNears)
{
    constexpr int ahead = 100;
    constexpr int64_t each_ns = 1'000'000;
    Table t;
    for (int i = 0; i < ahead; ++i)
        t.add(unseen_place(100 + i, first + i));
    int64_t now_ns = 0;
    int64_t gone_ns = 0; // when the last one ahead went
    t.while_waiting = [&](Table& t, const Held&) {
        const int64_t until = now_ns + t.waits.back().pause_ns;
        for (int64_t next = (now_ns / each_ns + 1) * each_ns; next <= until; next += each_ns) {
            if (t.locks.size() > 1) {
                t.head_leaves();
                gone_ns = next;
            }
        }
        now_ns = until;
    };
    table = &t;
    Turn turn = take_turn(0);
    table = nullptr;
    EXPECT_EQ(turn.place, first + ahead);
    EXPECT_EQ(gone_ns, ahead * each_ns);
    EXPECT_LE(now_ns - gone_ns, each_ns) << "it looked " << now_ns - gone_ns << " ns late";
    EXPECT_LE(t.waits.size(), 40U) << "it looked too often";
}

} // namespace

// The readint under test, as the pid of its own locks.
constexpr pid_t readint_pid = 1;

// The table's answers to the line, as the kernel's (locks.hpp).
Locked lock_byte(int, off_t at)
{
    if (table->refuse_locks)
        return Locked::refused;
    if (table->answered_busy > 0) {
        --table->answered_busy;
        return Locked::busy;
    }
    const bool written = std::any_of(table->locks.begin(), table->locks.end(), [&](const FakeLock& l) {
        return l.owner != Owner::readint && l.type == F_WRLCK && overlap(l, at, at);
    });
    if (written)
        return Locked::busy;
    table->add({Owner::readint, 0, at, at, F_RDLCK});
    table->after_lock(*table, at);
    return Locked::yes;
}

pid_t own_pid() { return readint_pid; }

void unlock(int, off_t from, off_t to)
{
    std::erase_if(
        table->locks, [&](const FakeLock& l) { return l.owner == Owner::readint && overlap(l, from, to); });
    table->after_unlock(*table, from);
}

bool first_lock(int, off_t from, off_t to, Besides besides, Held& found)
{
    if (from > to)
        throw std::logic_error("a look at no bytes, which the kernel takes for one to the end");
    if (table->looks_before_failing == 0) {
        errno = EINVAL;
        return false;
    }
    if (table->looks_before_failing > 0)
        --table->looks_before_failing;
    for (const FakeLock& l : table->locks) {
        const bool left_out = (besides == Besides::this_process && l.owner == Owner::readint) ||
            (besides == Besides::this_description && l.owner == Owner::own);
        if (!left_out && overlap(l, from, to)) {
            const bool of_description = l.owner == Owner::own || l.owner == Owner::description;
            const pid_t pid = l.owner == Owner::readint ? readint_pid : l.unseen ? 0 : l.who;
            found = {true, l.first, l.last, of_description ? -1 : pid};
            return true;
        }
    }
    found = {};
    return true;
}

Waited wait_for(const Held& lock, int64_t pause_ns)
{
    table->waits.push_back({lock.pid, pause_ns});
    if (table->waits.size() > 100)
        throw std::runtime_error("readint waits on and on");
    table->while_waiting(*table, lock);
    if (lock.pid <= 0)
        return Waited::unwatched;
    const bool stays = std::any_of(table->locks.begin(), table->locks.end(),
        [&](const FakeLock& l) { return l.owner == Owner::process && l.who == lock.pid; });
    return !stays || table->ended_kept ? Waited::ended : Waited::paused;
}

namespace {

struct LineCase {
    const char* label;
    std::vector<FakeLock> before; // the table when readint comes
    std::function<void(Table&)> set_up;
    off_t place;              // readint's place once it has the turn; 0 where it goes alone
    std::vector<pid_t> waits; // whom it waited for, in order
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

const LineCase cases[] = {
    {"alone_in_line", {}, nullptr, first, {}},
    {"behind_one", {place(10, first)}, nullptr, first + 1, {10}},
    // The head of the line goes each time readint waits: it sleeps on the
    // one just ahead of it all the while, never on the head.
    {"behind_three_it_sleeps_on_the_one_just_ahead",
        {place(10, first), place(11, first + 1), place(12, first + 2)},
        [](Table& t) { t.while_waiting = [](Table& t, const Held&) { t.head_leaves(); }; }, first + 3,
        {12, 12, 12}},
    // Another locks the same byte between readint's lock and its look at
    // it: readint moves on to the next.
    {"a_tie", {},
        [](Table& t) {
            t.after_lock = [](Table& t, off_t at) {
                if (at == first && t.of_readint().size() == 2)
                    t.add(place(11, first));
            };
        },
        first + 1, {11}},
    // One that was choosing before readint took its place may yet take an
    // earlier one: readint waits until no one is choosing.
    {"a_chooser_arriving_while_it_waits", {place(10, first)},
        [](Table& t) {
            t.while_waiting = [](Table& t, const Held& lock) {
                if (lock.pid == 10) {
                    t.leaves(lock);
                    t.add(lock_of(12, choosing, choosing, F_RDLCK));
                } else {
                    t.add(place(12, first + 2));
                    std::erase_if(
                        t.locks, [](const FakeLock& l) { return l.who == 12 && l.first == choosing; });
                }
            };
        },
        first + 1, {10, 12}},
    {"a_chooser_arriving_as_it_unmarks", {},
        [](Table& t) {
            t.after_unlock = [](Table& t, off_t at) {
                if (at == choosing)
                    t.add(lock_of(12, choosing, choosing, F_RDLCK));
            };
        },
        first, {12}},
    {"a_read_lock_of_the_whole_input", {lock_of(20, 0, top, F_RDLCK)}, nullptr, first, {20}},
    {"a_write_lock_of_the_choosing_byte", {lock_of(21, choosing, choosing, F_WRLCK)}, nullptr, first, {21}},
    {"a_write_lock_of_a_place", {lock_of(22, first, first, F_WRLCK)}, nullptr, first + 1, {22}},
    {"a_lock_just_below_the_largest_offset", {lock_of(23, top - 1, top - 1, F_RDLCK)}, nullptr, top, {23}},
    {"a_lock_of_the_largest_offset", {lock_of(23, top, top, F_RDLCK)}, nullptr, first, {23}},
    {"a_lock_of_a_place_by_one_it_cannot_see", {unseen_place(40, first)}, nullptr, first + 1, {0}},
    {"a_lock_of_another_description", {of_another_description(30, first, first)}, nullptr, first + 1, {-1}},
    // Locks of readint's own open file description go only when it closes
    // the input: they are no one ahead, and never waited for.
    {"a_lock_left_on_its_own_description_of_the_choosing_byte", {left_on_own(choosing, choosing, F_RDLCK)},
        nullptr, first, {}},
    {"a_lock_left_on_its_own_description_of_the_first_place", {left_on_own(first, first, F_RDLCK)}, nullptr,
        first + 1, {}},
    // One that holds the choosing byte for writing: readint chooses at the
    // next.
    {"a_write_lock_left_on_its_own_description_of_the_choosing_byte",
        {left_on_own(choosing, choosing, F_WRLCK)}, nullptr, first, {}},
    {"write_locks_of_every_choosing_byte", {lock_of(24, choosing, line_last_choosing, F_WRLCK)}, nullptr,
        first, {24}},
    // One that leaves no place hides everyone: it is waited for, as for
    // one that closes the description at last.
    {"a_lock_left_on_its_own_description_of_all_the_places", {left_on_own(first, top, F_RDLCK)},
        [](Table& t) {
            t.while_waiting = [](Table& t, const Held&) {
                if (t.waits.size() == 3)
                    t.leaves(Owner::own, -1);
            };
        },
        first, {-1, -1, -1}},
    // Locks that came through an exec are readint's own now, and none is a
    // place: readint lets them go, and waits for no one.
    {"a_lock_of_its_own_from_before_an_exec", {{Owner::readint, 0, first, first + 5, F_RDLCK}}, nullptr,
        first + 6, {}},
    {"a_lock_of_its_own_of_every_place_from_before_an_exec", {{Owner::readint, 0, first, top, F_RDLCK}},
        nullptr, first, {}},
    // A lock refused as if someone held it, with no one to be seen there,
    // as a filter may answer, or a lock let go and taken again between two
    // looks: readint waits, and never goes on alone.
    {"locks_answered_as_held_with_no_one_there", {}, [](Table& t) { t.answered_busy = 3; }, first, {0, 0, 0}},
    // A holder that has ended and left its lock behind, to a process that
    // shares its descriptors: its pidfd wakes readint at once, so readint
    // looks for it again as for one it cannot watch.
    {"a_holder_ended_whose_lock_stays", {place(10, first)},
        [](Table& t) {
            t.ended_kept = true;
            t.while_waiting = [](Table& t, const Held&) {
                if (t.waits.size() == 3)
                    t.leaves(Owner::process, 10);
            };
        },
        first + 1, {10, 0, 0}},
    {"locks_refused", {}, [](Table& t) { t.refuse_locks = true; }, 0, {}},
    {"the_first_look_fails", {}, [](Table& t) { t.looks_before_failing = 0; }, 0, {}},
    {"a_look_fails_in_line", {place(10, first)},
        [](Table& t) { t.while_waiting = [](Table& t, const Held&) { t.looks_before_failing = 0; }; }, 0,
        {10}},
};

class Line : public testing::TestWithParam<LineCase> {
protected:
    void SetUp() override
    {
        for (const FakeLock& l : GetParam().before)
            table_.add(l);
        if (GetParam().set_up)
            GetParam().set_up(table_);
        table = &table_;
    }
    void TearDown() override { table = nullptr; }
    Table table_;
};

std::vector<pid_t> whom(const std::vector<Wait>& waits)
{
    std::vector<pid_t> pids;
    pids.reserve(waits.size());
    for (const Wait& w : waits)
        pids.push_back(w.pid);
    return pids;
}

// readint takes the turn only when no one is choosing and no one else's
// lock, but its own description's, is before its place; it holds then its
// place alone, or, where it goes alone, nothing.
TEST_P(Line, TakesTheTurnOnlyWhenNoOneIsAhead)
{
    const LineCase& c = GetParam();
    Turn turn = take_turn(0);
    EXPECT_EQ(turn.place, c.place);
    EXPECT_EQ(whom(table_.waits), c.waits);
    const std::vector<FakeLock> mine = table_.of_readint();
    ASSERT_EQ(mine.size(), c.place == 0 ? 0U : 1U);
    if (c.place != 0) {
        EXPECT_EQ(mine[0].first, c.place);
        Held ahead;
        ASSERT_TRUE(first_lock(0, choosing, c.place - 1, Besides::this_description, ahead));
        EXPECT_FALSE(ahead.held) << "someone ahead at " << ahead.first;
    }
    end_turn(turn);
    EXPECT_TRUE(table_.of_readint().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Turn, Line, testing::ValuesIn(cases), [](const auto& info) { return std::string(info.param.label); });

// The pause before readint looks again doubles while the same lock stays,
// up to a second where the holder's end would wake it and a tenth where
// nothing would, and is short again once the line moves.
TEST(Line, LooksAgainLessOftenWhileTheLineStands)
{
    for (const pid_t holder : {10, 0}) {
        Table t;
        t.add(holder == 0 ? unseen_place(40, first) : place(holder, first));
        int waited = 0;
        t.while_waiting = [&](Table& t, const Held& lock) {
            if (++waited == 20)
                t.leaves(lock);
        };
        table = &t;
        Turn turn = take_turn(0);
        table = nullptr;
        ASSERT_EQ(t.waits.size(), 20U);
        int64_t expected = 50'000;
        const int64_t longest = holder > 0 ? 1'000'000'000 : 100'000'000;
        for (const Wait& w : t.waits) {
            EXPECT_EQ(w, (Wait{holder, expected}));
            expected = std::min(expected * 2, longest);
        }
        EXPECT_EQ(turn.place, first + 1);
    }
}

} // namespace
