// Every interleaving of readint in line on one input, up to a bound: each
// runs take_turn as a coroutine against the fake kernel (fake_kernel.hpp),
// and a scheduler decides, after every lock, unlock, look and wait, who
// runs next. A reader asleep in a wait may be woken at any step, as if its
// pause ran out; one whose holder has ended learns so when it wakes.
//
// Two readers, with or without someone else's lock that comes and goes,
// are explored exhaustively: every schedule with at most `preemptions`
// switches away from one that could have gone on, and at most `waits`
// waits of each before the other has ended. Three readers are explored by
// seeded random schedules. Every schedule asserts:
//   - never two turns at once;
//   - no reader is passed by one that marked after it had locked the place
//     it kept (the fast path's lock of the first place is its mark);
//   - a reader whose holders are all gone takes its turn within 64 of its
//     own steps;
//   - no reader makes 2000 calls, or goes alone where nothing refused it.
// A schedule that breaks one is printed, call by call, with a line that
// replays it alone: READINT_SCHEDULE=SETTING:CHOICES, the option taken at
// each step, makes the test of that setting run that one schedule. Under the
// sanitizers, which slow it some seventy-fold, the bound is one preemption
// less, and there are a fifth as many random schedules.

#undef _FORTIFY_SOURCE

#include "fake_kernel.hpp"
#include "turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <setjmp.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define READINT_FIBERS_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define READINT_FIBERS_UNDER_ASAN 1
#endif
#ifdef READINT_FIBERS_UNDER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using fake::Call;
using fake::CallKind;
using fake::Entry;
using fake::Kind;
using fake::Owner;
using fake::System;

// Coroutines: a few fibers, each on a stack of its own, made once through
// ucontext and kept for every run: a run gives each a body and starts it
// from its home, abandoning what a run before left on its stack, which
// owns nothing. They switch by _setjmp and _longjmp, which save no signal
// mask and so make no system call; jumping between stacks is what the
// checks of _FORTIFY_SOURCE's longjmp refuse, hence the #undef at the top.
struct Fiber {
    // Apart: some machines' ucontext_t ends in an array of no size, which
    // may only end a struct.
    std::unique_ptr<ucontext_t> context = std::make_unique<ucontext_t>();
    jmp_buf home{}; // where a body starts
    jmp_buf jump{}; // where it goes on
    bool started = false;
    bool fresh = false; // a new body waits to start
    std::unique_ptr<char[]> stack;
    std::size_t stack_size = 0;
    std::function<void()> body;
    bool finished = false;
    std::string thrown; // what its body threw, if anything
};

jmp_buf scheduler_jump;
Fiber* running_fiber = nullptr;
#ifdef READINT_FIBERS_UNDER_ASAN
const void* scheduler_stack = nullptr;
std::size_t scheduler_stack_size = 0;
#endif

void switch_to(Fiber& fiber)
{
    running_fiber = &fiber;
#ifdef READINT_FIBERS_UNDER_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, fiber.stack.get(), fiber.stack_size);
#endif
    if (_setjmp(scheduler_jump) == 0) {
        if (!fiber.started) {
            fiber.started = true;
            setcontext(fiber.context.get());
        }
        if (fiber.fresh)
            _longjmp(fiber.home, 1);
        _longjmp(fiber.jump, 1);
    }
#ifdef READINT_FIBERS_UNDER_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    running_fiber = nullptr;
}

void back_to_scheduler()
{
    Fiber& fiber = *running_fiber;
#ifdef READINT_FIBERS_UNDER_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, scheduler_stack, scheduler_stack_size);
#endif
    if (_setjmp(fiber.jump) == 0)
        _longjmp(scheduler_jump, 1);
#ifdef READINT_FIBERS_UNDER_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, &scheduler_stack, &scheduler_stack_size);
#endif
}

void fiber_entry()
{
    Fiber& fiber = *running_fiber;
    _setjmp(fiber.home);
#ifdef READINT_FIBERS_UNDER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &scheduler_stack, &scheduler_stack_size);
#endif
    Fiber& now = *running_fiber; // the same fiber, read again after a jump home
    now.fresh = false;
    try {
        now.body();
    } catch (const std::exception& e) {
        now.thrown = e.what();
    }
    now.finished = true;
    back_to_scheduler();
    std::abort(); // a finished fiber is only ever started afresh
}

// The fiber numbered `number`, made the first time it is asked for, ready
// to run `body` from its start.
Fiber& fiber_for(std::size_t number, std::function<void()> body)
{
    static std::vector<std::unique_ptr<Fiber>> fibers;
    while (fibers.size() <= number) {
        auto fiber = std::make_unique<Fiber>();
        fiber->stack_size = std::size_t{256} * 1024;
        fiber->stack = std::make_unique_for_overwrite<char[]>(fiber->stack_size);
        getcontext(fiber->context.get());
        fiber->context->uc_stack.ss_sp = fiber->stack.get();
        fiber->context->uc_stack.ss_size = fiber->stack_size;
        fiber->context->uc_link = nullptr;
        makecontext(fiber->context.get(), fiber_entry, 0);
        fibers.push_back(std::move(fiber));
    }
    Fiber& fiber = *fibers[number];
    fiber.body = std::move(body);
    fiber.fresh = true;
    fiber.finished = false;
    fiber.thrown.clear();
    return fiber;
}

// Someone else's lock of the input, as a step of its holder: it takes it,
// lets it go, takes it again and lets it go, then ends.
struct Foreign {
    const char* what;
    short type;
    off_t from;
    off_t to;
};

// What is explored.
struct Setting {
    int readers = 2;
    bool foreign = false;
    Foreign lock{};
    bool second_unseen = false;                // the second reader is in another PID namespace
    bool second_refused_looks = false;         // F_OFD_GETLK refused to the second reader
    bool second_refused_process_looks = false; // F_GETLK refused to the second reader
    bool first_runs_on = false;                // the first ends its turn, and runs on a while
    int preemptions = 2;
    int waits = 2;
};

#ifdef READINT_FIBERS_UNDER_ASAN
constexpr int fewer_preemptions = 1;
constexpr long random_schedules_per_seed = 1000;
#else
constexpr int fewer_preemptions = 0;
constexpr long random_schedules_per_seed = 5000;
#endif

constexpr int first_reader = 1;
constexpr int foreign_holder = 9;
constexpr int steps_after_others = 64;
constexpr std::size_t longest_schedule = 400;

// One run of the setting, following a prefix of choices.
class Run {
public:
    // Chooses by `prefix` first, then the first option, or one at random.
    Run(const Setting& setting, const std::vector<int>& prefix, std::mt19937* random = nullptr)
        : setting_(setting)
        , prefix_(prefix)
        , random_(random)
    {
    }

    // Runs to the end; "" where every assertion held, else the failure.
    std::string go();
    bool cut() const { return cut_; }
    // The choices made: what was chosen at each step, of how many.
    const std::vector<std::pair<int, int>>& choices() const { return choices_; }
    std::string schedule() const;

private:
    struct Participant {
        int pid = 0;
        bool reader = true;
        Fiber* fiber = nullptr;
        bool asleep = false;
        int waits = 0;
        int own_steps_alone = 0;
        bool in_turn = false;
        bool had_turn = false;
        long marked_at = -1;                           // the step of its last mark
        std::vector<std::pair<off_t, long>> locked_at; // the step of its last lock of a byte
    };

    void set_up();
    void reader(Participant& me);
    void holder(Participant& me);
    void note(int pid, const std::string& what);
    void step_taken(Participant& me);
    void take_turn_of(Participant& me, off_t place);
    Participant& by_pid(int pid);
    bool others_done(const Participant& me) const;
    bool marked(int pid) const;
    void fail(const std::string& why)
    {
        if (failure_.empty())
            failure_ = why;
    }

    Setting setting_;
    std::vector<int> prefix_;
    std::mt19937* random_;
    std::vector<std::pair<int, int>> choices_;
    System system_;
    std::vector<Participant> participants_;
    long step_ = 0;
    std::string failure_;
    bool cut_ = false;
};

Run::Participant& Run::by_pid(int pid)
{
    return *std::find_if(
        participants_.begin(), participants_.end(), [&](const Participant& p) { return p.pid == pid; });
}

bool Run::others_done(const Participant& me) const
{
    return std::all_of(participants_.begin(), participants_.end(),
        [&](const Participant& p) { return p.pid == me.pid || p.fiber->finished; });
}

// Whether pid holds a choosing byte.
bool Run::marked(int pid) const
{
    const std::vector<Entry> locks = system_.locks.held_by(pid);
    return std::any_of(locks.begin(), locks.end(),
        [](const Entry& e) { return e.first <= line_last_choosing && e.last >= line_choosing; });
}

void Run::note(int pid, const std::string& what)
{
    Call call;
    call.pid = pid;
    call.note = what;
    system_.calls.push_back(call);
}

// After each call of a participant: what the assertions need, then the
// scheduler's turn.
void Run::step_taken(Participant& me)
{
    if (!system_.calls.empty() && system_.calls.back().pid == me.pid) {
        const Call& call = system_.calls.back();
        if (call.kind == CallKind::lock && call.locked == Locked::yes) {
            // The first place, locked with no mark, is the fast path's
            // mark as well as its place.
            if (call.from <= line_last_choosing || (call.from == line_first_place && !marked(me.pid)))
                me.marked_at = step_;
            me.locked_at.emplace_back(call.from, step_);
        }
    }
    if (me.reader && !me.had_turn && others_done(me) && ++me.own_steps_alone > steps_after_others)
        fail("pid " + std::to_string(me.pid) + " did not take its turn within " +
            std::to_string(steps_after_others) + " of its own steps after everyone else had gone");
    if (step_ > static_cast<long>(longest_schedule))
        cut_ = true;
    back_to_scheduler();
}

// The turn is `me`'s from here: no one else's, and no one's that kept a
// place before `me` marked.
void Run::take_turn_of(Participant& me, off_t place)
{
    note(me.pid, "takes its turn at " + fake::name_of(place));
    for (Participant& other : participants_) {
        if (other.pid == me.pid || !other.reader)
            continue;
        if (other.in_turn)
            fail("pid " + std::to_string(me.pid) + " takes its turn while pid " + std::to_string(other.pid) +
                " holds it");
        if (other.had_turn || other.fiber->finished)
            continue;
        const std::vector<Entry> theirs = system_.locks.held_by(other.pid);
        if (marked(other.pid) || theirs.size() != 1 || theirs[0].first != theirs[0].last)
            continue;
        const auto at = std::find_if(other.locked_at.rbegin(), other.locked_at.rend(),
            [&](const auto& locked) { return locked.first == theirs[0].first; });
        if (at != other.locked_at.rend() && at->second < me.marked_at)
            fail("pid " + std::to_string(me.pid) + " passes pid " + std::to_string(other.pid) +
                ", which kept " + fake::name_of(theirs[0].first) + " before pid " + std::to_string(me.pid) +
                " marked");
    }
    me.in_turn = true;
    me.had_turn = true;
}

void Run::reader(Participant& me)
{
    Turn turn = take_turn(0);
    if (!turn.in_line) {
        fail("pid " + std::to_string(me.pid) + " went alone, where nothing refused the locks");
        return;
    }
    take_turn_of(me, turn.place);
    step_taken(me);
    me.in_turn = false;
    note(me.pid, "ends its turn");
    end_turn(turn);
    if (setting_.first_runs_on && me.pid == first_reader) {
        note(me.pid, "runs on");
        step_taken(me);
        step_taken(me);
    }
    system_.end(me.pid);
    note(me.pid, "ends");
}

void Run::holder(Participant& me)
{
    const Foreign& f = setting_.lock;
    const Owner owner{Kind::process, me.pid};
    for (int round = 0; round < 2; ++round) {
        system_.locks.set(owner, f.type, f.from, f.to);
        note(me.pid, std::string("takes ") + f.what + " (" + fake::range_of(f.from, f.to) + ")");
        step_taken(me);
        system_.locks.set(owner, F_UNLCK, f.from, f.to);
        note(me.pid, "lets it go");
        step_taken(me);
    }
    system_.end(me.pid);
    note(me.pid, "ends");
}

void Run::set_up()
{
    participants_.resize(static_cast<std::size_t>(setting_.readers) + (setting_.foreign ? 1U : 0U));
    for (int i = 0; i < setting_.readers; ++i) {
        Participant& p = participants_[static_cast<std::size_t>(i)];
        p.pid = first_reader + i;
        fake::Process& process = system_.process(p.pid);
        process.seed = static_cast<std::uint64_t>(p.pid);
        process.seen = !(setting_.second_unseen && i == 1);
        process.description_looks_refused = setting_.second_refused_looks && i == 1;
        process.process_looks_refused = setting_.second_refused_process_looks && i == 1;
    }
    if (setting_.foreign) {
        Participant& p = participants_.back();
        p.pid = foreign_holder;
        p.reader = false;
        system_.process(p.pid);
    }
    system_.call_budget = 2000;
    system_.after_call = [this](System&, int pid) {
        ++step_;
        step_taken(by_pid(pid));
    };
    system_.wait = [this](System& s, pid_t holder, int64_t) {
        Participant& me = by_pid(s.running);
        if (++me.waits > setting_.waits && !others_done(me))
            cut_ = true;
        me.asleep = true;
        ++step_;
        step_taken(me);
        me.asleep = false;
        if (holder <= 0)
            return Waited::blind;
        return s.has_ended(holder) ? Waited::ended : Waited::paused;
    };
    for (std::size_t i = 0; i < participants_.size(); ++i) {
        Participant* self = &participants_[i];
        self->fiber = &fiber_for(i, [this, self] {
            if (self->reader)
                reader(*self);
            else
                holder(*self);
        });
    }
}

std::string Run::go()
{
    set_up();
    fake::current = &system_;
    int last = -1; // the participant that ran last
    int preempted = 0;
    std::vector<int> options;
    options.reserve(participants_.size());
    choices_.reserve(longest_schedule);
    system_.calls.reserve(2 * longest_schedule);
    for (std::size_t at = 0; failure_.empty() && !cut_; ++at) {
        options.clear();
        const bool last_can_go = last >= 0 &&
            !participants_[static_cast<std::size_t>(last)].fiber->finished &&
            !participants_[static_cast<std::size_t>(last)].asleep;
        // Stopping a reader in its turn costs nothing: a turn lasts as long
        // as its holder likes.
        const bool free_to_stop = last_can_go && participants_[static_cast<std::size_t>(last)].in_turn;
        if (last_can_go)
            options.push_back(last);
        if (!last_can_go || free_to_stop || preempted < setting_.preemptions - fewer_preemptions)
            for (int i = 0; i < static_cast<int>(participants_.size()); ++i)
                if (i != last || !last_can_go)
                    if (!participants_[static_cast<std::size_t>(i)].fiber->finished)
                        options.push_back(i);
        if (options.empty())
            break;
        int chosen = 0;
        if (at < prefix_.size())
            chosen = prefix_[at];
        if (chosen >= static_cast<int>(options.size())) {
            fail("the schedule replayed does not fit: step " + std::to_string(at + 1) + " has " +
                std::to_string(options.size()) + " options, not " + std::to_string(chosen + 1));
            break;
        } else if (random_ != nullptr)
            chosen = static_cast<int>((*random_)() % options.size());
        choices_.emplace_back(chosen, static_cast<int>(options.size()));
        const int next = options[static_cast<std::size_t>(chosen)];
        if (last_can_go && !free_to_stop && next != last)
            ++preempted;
        last = next;
        Participant& p = participants_[static_cast<std::size_t>(next)];
        system_.running = p.pid;
        switch_to(*p.fiber);
        if (!p.fiber->thrown.empty())
            fail(p.fiber->thrown);
    }
    fake::current = nullptr;
    return failure_;
}

std::string Run::schedule() const
{
    std::string all = fake::legend;
    int n = 0;
    for (const Call& c : system_.calls)
        all +=
            "  " + std::to_string(++n) + ". pid " + std::to_string(c.pid) + ": " + fake::describe(c) + "\n";
    return all;
}

// What exploring a setting came to.
struct Explored {
    long schedules = 0;
    long cut = 0;
    std::string failure; // with the schedule that shows it
};

constexpr const char* replay_variable = "READINT_SCHEDULE";

// The choices of a run as READINT_SCHEDULE gives them, without the first
// options at the end, which a run takes where its prefix ends.
std::string choices_of(const Run& run)
{
    std::vector<std::pair<int, int>> choices = run.choices();
    while (!choices.empty() && choices.back().first == 0)
        choices.pop_back();
    std::string all;
    for (const auto& [chosen, options] : choices)
        all += (all.empty() ? "" : ",") + std::to_string(chosen);
    return all;
}

// This test program, as the line that replays a schedule names it.
std::string this_program()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "turn_test";
}

// The failure of a run, its schedule, and how to replay it alone.
std::string failed(const std::string& failure, const std::string& which, const char* label, const Run& run)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return failure + "\nin " + which + ":\n" + run.schedule() + "replay it alone: " + replay_variable + "=" +
        label + ":" + choices_of(run) + " " + this_program() + " --gtest_filter=" + test->test_suite_name() +
        "." + test->name();
}

// Every schedule within the setting's bounds, depth first: each run
// follows the last one's choices up to the deepest that has an untried
// option, and tries the next.
Explored every_schedule(const Setting& setting, const char* label)
{
    Explored explored;
    std::vector<int> prefix;
    for (;;) {
        Run run(setting, prefix);
        const std::string failure = run.go();
        ++explored.schedules;
        explored.cut += run.cut() ? 1 : 0;
        if (!failure.empty()) {
            explored.failure = failed(failure, "schedule " + std::to_string(explored.schedules), label, run);
            return explored;
        }
        std::vector<std::pair<int, int>> choices = run.choices();
        while (!choices.empty() && choices.back().first + 1 >= choices.back().second)
            choices.pop_back();
        if (choices.empty())
            return explored;
        prefix.clear();
        for (const auto& [chosen, options] : choices)
            prefix.push_back(chosen);
        ++prefix.back();
    }
}

// A setting explored at random: with no bound on preemptions.
Setting at_random(Setting setting)
{
    setting.preemptions = 1'000'000;
    return setting;
}

// Schedules chosen at random from a seed.
Explored random_schedules(const Setting& setting, long count, std::uint32_t seed, const char* label)
{
    Explored explored;
    std::mt19937 random(seed);
    for (long i = 0; i < count; ++i) {
        Run run(setting, {}, &random);
        const std::string failure = run.go();
        ++explored.schedules;
        explored.cut += run.cut() ? 1 : 0;
        if (!failure.empty()) {
            explored.failure = failed(failure,
                "schedule " + std::to_string(i + 1) + " from seed " + std::to_string(seed), label, run);
            return explored;
        }
    }
    return explored;
}

// The schedule READINT_SCHEDULE asks to replay, if any.
struct Replay {
    bool asked = false;
    std::string label;
    std::vector<int> choices;
};

Replay replay_asked()
{
    Replay replay;
    const char* value = std::getenv(replay_variable);
    if (value == nullptr)
        return replay;
    replay.asked = true;
    const std::string said = value;
    const std::size_t colon = said.find(':');
    replay.label = said.substr(0, colon);
    if (colon == std::string::npos)
        return replay;
    for (std::size_t at = colon + 1; at < said.size();) {
        std::size_t end = said.find(',', at);
        if (end == std::string::npos)
            end = said.size();
        replay.choices.push_back(std::stoi(said.substr(at, end - at)));
        at = end + 1;
    }
    return replay;
}

// Runs the one schedule asked for, where it is of this setting, and
// fails as it fails; a test of another setting is skipped.
void replay_alone(const Replay& replay, const Setting& setting, const char* label)
{
    if (replay.label != label)
        GTEST_SKIP() << replay_variable << " replays a schedule of " << replay.label;
    Run run(setting, replay.choices);
    const std::string failure = run.go();
    if (!failure.empty())
        ADD_FAILURE() << failed(failure, "the schedule replayed", label, run);
}

struct InterleavingCase {
    const char* label;
    Setting setting;
};

void PrintTo(const InterleavingCase& c, std::ostream* out) { *out << c.label; }

Setting two() { return Setting{}; }
Setting with(Foreign lock)
{
    Setting s;
    s.foreign = true;
    s.lock = lock;
    return s;
}

const InterleavingCase settings[] = {
    {"two_readers",
        [] {
            Setting s = two();
            s.preemptions = 3;
            s.waits = 3;
            return s;
        }()},
    {"two_readers_the_second_unseen",
        [] {
            Setting s = two();
            s.second_unseen = true;
            return s;
        }()},
    {"two_readers_the_second_without_description_looks",
        [] {
            Setting s = two();
            s.second_refused_looks = true;
            return s;
        }()},
    {"two_readers_the_second_without_process_looks",
        [] {
            Setting s = two();
            s.second_refused_process_looks = true;
            return s;
        }()},
    {"two_readers_the_first_runs_on_after_its_turn",
        [] {
            Setting s = two();
            s.first_runs_on = true;
            return s;
        }()},
    {"a_read_lock_of_the_whole_input", with({"a read lock of the whole input", F_RDLCK, 0, line_last_place})},
    {"a_write_lock_of_the_first_choosing_byte",
        with({"a write lock of the first choosing byte", F_WRLCK, line_choosing, line_choosing})},
    {"a_write_lock_of_the_first_place",
        with({"a write lock of the first place", F_WRLCK, line_first_place, line_first_place})},
    {"a_read_lock_of_the_top", with({"a read lock of the top", F_RDLCK, line_last_place, line_last_place})},
};

class Interleavings : public testing::TestWithParam<InterleavingCase> {};

TEST_P(Interleavings, KeepTheLine)
{
    if (const Replay replay = replay_asked(); replay.asked)
        return replay_alone(replay, GetParam().setting, GetParam().label);
    const auto began = std::chrono::steady_clock::now();
    const Explored explored = every_schedule(GetParam().setting, GetParam().label);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (!explored.failure.empty())
        ADD_FAILURE() << explored.failure;
    RecordProperty("schedules", std::to_string(explored.schedules));
    RecordProperty("cut_by_the_bound", std::to_string(explored.cut));
    std::printf("%s: %ld schedules, %ld cut by the bound of waits or length, in %lld ms\n", GetParam().label,
        explored.schedules, explored.cut, static_cast<long long>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Interleavings, Interleavings, testing::ValuesIn(settings),
    [](const auto& info) { return std::string(info.param.label); });

// Three readers, and someone else's lock of the whole input, at random.
TEST(Interleavings, ThreeReadersAtRandom)
{
    const auto began = std::chrono::steady_clock::now();
    Setting setting = at_random(with({"a read lock of the whole input", F_RDLCK, 0, line_last_place}));
    setting.readers = 3;
    setting.waits = 6;
    constexpr const char* label = "three_readers_at_random";
    if (const Replay replay = replay_asked(); replay.asked)
        return replay_alone(replay, setting, label);
    long schedules = 0;
    for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
        const Explored explored = random_schedules(setting, random_schedules_per_seed, seed, label);
        if (!explored.failure.empty())
            FAIL() << explored.failure;
        schedules += explored.schedules;
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("three readers at random: %ld schedules in %lld ms\n", schedules,
        static_cast<long long>(took.count()));
}

} // namespace
