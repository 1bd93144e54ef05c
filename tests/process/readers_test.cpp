// Readers that are not alone on their input: crowds of readint, of one user
// or two, with and without /proc, across PID namespaces; whoever else holds
// the name of the input's turn; and readers that are not readint, taking
// bytes between readint's look and its take.

#include "harness.hpp"
#include "line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

using namespace harness;

namespace {

// Who the readers of one input are, and where they run. All but the first
// need another user, or namespaces of their own.
enum class Crowd : std::uint8_t {
    one_user,
    another_user,            // all nobody, on root's input
    two_users,               // half root, half nobody
    without_proc,            // with an empty tmpfs over /proc
    half_in_a_pid_namespace, // half in one of their own, with its own /proc
    half_in_a_network_namespace,
    half_in_time_namespaces, // a quarter with clocks far ahead, a quarter far behind
};

const char* name(Crowd crowd)
{
    switch (crowd) {
    case Crowd::one_user:
        return "one_user";
    case Crowd::another_user:
        return "another_user";
    case Crowd::two_users:
        return "two_users";
    case Crowd::without_proc:
        return "without_proc";
    case Crowd::half_in_a_pid_namespace:
        return "half_in_a_pid_namespace";
    case Crowd::half_in_a_network_namespace:
        return "half_in_a_network_namespace";
    case Crowd::half_in_time_namespaces:
        return "half_in_time_namespaces";
    }
    return "?";
}

// A clock of a time namespace: the monotonic and boot-time clocks as far
// ahead as the kernel lets them be set (half of the largest time it keeps,
// less a margin for the time the test takes), or as far behind, near 0.
enum class Clock : std::uint8_t { far_ahead, far_behind };

std::string offset_of(clockid_t clock, Clock where)
{
    constexpr long long largest = 4'611'686'018; // seconds: KTIME_MAX / 2
    constexpr long long margin = 600;
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        throw std::runtime_error("clock_gettime");
    return std::to_string(where == Clock::far_ahead ? largest - now.tv_sec - margin : 1 - now.tv_sec);
}

// A script for Options::shell that runs readint in a time namespace of its
// own with that clock.
std::string in_time_namespace(Clock where)
{
    return in_namespace(Ability::time_namespace,
        "--monotonic=" + offset_of(CLOCK_MONOTONIC, where) +
            " --boottime=" + offset_of(CLOCK_BOOTTIME, where));
}

// Why this machine, or its user, cannot start the crowd, or nullptr.
const char* cannot_start(Crowd crowd)
{
    switch (crowd) {
    case Crowd::one_user:
        return nullptr;
    case Crowd::another_user:
    case Crowd::two_users:
        return lacks(Ability::another_user);
    case Crowd::without_proc:
        return lacks(Ability::mount_namespace);
    case Crowd::half_in_a_pid_namespace:
        return lacks(Ability::pid_namespace);
    case Crowd::half_in_a_network_namespace:
        return lacks(Ability::network_namespace);
    case Crowd::half_in_time_namespaces:
        return lacks(Ability::time_namespace);
    }
    return "?";
}

// How the i-th reader of the crowd is started on `in`.
Options reader(Crowd crowd, int i, int in)
{
    Options options = on(in);
    options.as_nobody = crowd == Crowd::another_user || (crowd == Crowd::two_users && i % 2 == 1);
    if (crowd == Crowd::without_proc)
        options.shell = in_namespace(Ability::mount_namespace);
    if (crowd == Crowd::half_in_a_pid_namespace && i % 2 == 1)
        options.shell = in_namespace(Ability::pid_namespace);
    if (crowd == Crowd::half_in_a_network_namespace && i % 2 == 1)
        options.shell = in_namespace(Ability::network_namespace);
    if (crowd == Crowd::half_in_time_namespaces && i % 2 == 1)
        options.shell = in_time_namespace(i % 4 == 1 ? Clock::far_ahead : Clock::far_behind);
    return options;
}

// Starts the readers at the same moment, has `feed`, if any, give them
// their input, and waits for them all: a crowd whose readers stop taking
// numbers fails the test within seconds of the last number taken (see
// wait_all).
std::vector<Outcome> run_together(std::vector<Options> readers, const std::function<void()>& feed)
{
    Fd gate_read, gate_write;
    make_pipe(gate_read, gate_write);
    std::vector<Child> started;
    started.reserve(readers.size());
    for (Options& options : readers) {
        options.start_gate = gate_read.get();
        started.push_back(start(options));
    }
    if (!write_all(gate_write.get(), std::string(readers.size(), '!')))
        throw std::runtime_error("start gate");
    // Fed by a helper, so that the crowd is watched while it is fed.
    Helper feeder = feed ? Helper(feed) : Helper();
    std::vector<Outcome> outcomes = wait_all(started);
    if (feed) {
        const Status fed = status_of(feeder.reap("the crowd's input to be fed"));
        if (fed != exited(0))
            throw std::runtime_error("feeding the crowd failed: " + testing::PrintToString(fed));
    }
    return outcomes;
}

// Sends `input` in the pieces given, then the rest of it at once.
void send_in_pieces(Input& in, std::string_view input, const std::vector<std::size_t>& pieces)
{
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        in.send(input.substr(at, piece));
        at += piece;
    }
    in.send(input.substr(at));
}

std::string describe(const std::vector<Outcome>& outcomes)
{
    std::string all;
    for (const Outcome& o : outcomes)
        all += testing::PrintToString(o.out) + " " + testing::PrintToString(o.err) + " " +
            testing::PrintToString(o.status) + "\n";
    return all;
}

// How many readers of a crowd fed the numbers from 100 on, one for each,
// reported a number of their own, with readint's prompt and no error.
long right_of(const std::vector<Outcome>& outcomes)
{
    std::vector<Run> runs;
    runs.reserve(outcomes.size());
    for (const Outcome& o : outcomes)
        runs.push_back({o.out, o.status == exited(0) && o.err.empty()});
    return judge(runs, 100, static_cast<int>(outcomes.size()), true).right;
}

class CrowdOnAStream : public testing::TestWithParam<std::tuple<Source, Crowd>> {};

// The pieces an input of `size` bytes arrives in: 1 to 6 bytes, so that
// holders wait for more with others waiting behind them.
std::vector<std::size_t> small_pieces(std::size_t size)
{
    std::vector<std::size_t> pieces;
    for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece % 6 + 1)
        pieces.push_back(std::min(piece, size - at));
    return pieces;
}

// Each takes a number of its own, never one another has taken, nor a part
// of one, and what none of them took stays.
TEST_P(CrowdOnAStream, EachTakesItsOwnNumber)
{
    const auto [source, crowd] = GetParam();
    if (const char* why = cannot_start(crowd))
        GTEST_SKIP() << why;
    if (crowd == Crowd::without_proc && sanitized())
        GTEST_SKIP() << "the sanitizers' run-time needs /proc";
    // Fewer under an emulator, where each costs as much as a dozen.
    const int count = emulated() ? 8 : 16;
    std::string input;
    for (int i = 0; i < count; ++i) {
        input += std::to_string(100 + i) + " ";
    }
    input += "\n";
    // Packets a byte to each, so that no record holds two numbers.
    const std::vector<std::size_t> pieces =
        source == Source::packets ? std::vector<std::size_t>(input.size(), 1) : small_pieces(input.size());
    for (int round = 0; round < 20; ++round) {
        Input in(source);
        std::vector<Options> readers;
        readers.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            readers.push_back(reader(crowd, i, in.child_end()));
        const std::vector<Outcome> outcomes =
            run_together(readers, [&] { send_in_pieces(in, input, pieces); });
        ASSERT_EQ(right_of(outcomes), count) << "in round " << round << ":\n" << describe(outcomes);
        ASSERT_EQ(in.rest(), " \n") << "in round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, CrowdOnAStream,
    testing::Combine(
        testing::Values(Source::pipe, Source::fifo, Source::packets, Source::socket, Source::tcp),
        testing::Values(Crowd::one_user, Crowd::another_user, Crowd::two_users, Crowd::without_proc,
            Crowd::half_in_a_pid_namespace, Crowd::half_in_a_network_namespace,
            Crowd::half_in_time_namespaces)),
    [](const auto& info) {
        return std::string(name(std::get<0>(info.param))) + "_" + name(std::get<1>(info.param));
    });

// Inputs that a crowd shares as one open file description, as readers
// started from one script's standard input do: a regular file or a block
// device keeps one offset, a terminal one queue of what was typed.
enum class Shared : std::uint8_t { regular_file, block_device, block_device_direct, terminal_raw };

const char* name(Shared shared)
{
    switch (shared) {
    case Shared::regular_file:
        return "regular_file";
    case Shared::block_device:
        return "block_device";
    case Shared::block_device_direct:
        return "block_device_direct";
    case Shared::terminal_raw:
        return "terminal_raw";
    }
    return "?";
}

// One such input, holding `text` (a terminal is typed it by the crowd's
// feed); `in` is the description the crowd shares. Where a block device
// cannot be had, `why_not` says why.
class SharedInput {
public:
    SharedInput(Shared kind, const std::string& text)
    {
        if (kind == Shared::terminal_raw) {
            pty_.emplace(Pty::Mode::raw);
            return;
        }
        file_ = scratch_file("shared");
        // A device's size is whole blocks: line feeds fill the last.
        std::string bytes = text;
        if (kind != Shared::regular_file)
            bytes.resize((bytes.size() + 4095) / 4096 * 4096, '\n');
        if (file_.get() < 0 || !write_all(file_.get(), bytes) || lseek(file_.get(), 0, SEEK_SET) != 0)
            throw std::runtime_error("a file for the crowd");
        if (kind == Shared::regular_file)
            return;
        loop_ = attach_loop(file_.get(), 512);
        if (!loop_.why_not.empty() || kind == Shared::block_device)
            return;
        direct_ = Fd(open(loop_.name.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
        if (direct_.get() < 0)
            loop_.why_not = loop_.name + " with O_DIRECT: " + std::strerror(errno);
    }
    const std::string& why_not() const { return loop_.why_not; }
    int in() const
    {
        if (pty_)
            return pty_->terminal();
        if (direct_.get() >= 0)
            return direct_.get();
        return loop_.device.get() >= 0 ? loop_.device.get() : file_.get();
    }
    // Types each number of `text` (one for each reader of the crowd) in two
    // pieces, the second once the first has been read, so that two readers
    // reading at once would split it; the next number once as many readers
    // have ended as numbers were typed, as a read of a terminal takes all
    // that waits there, the next number too.
    void type(const std::string& text) const
    {
        auto running = static_cast<int>(std::count(text.begin(), text.end(), ' '));
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t blank = text.find(' ', at);
            const std::size_t end = blank == std::string::npos ? text.size() : blank + 1;
            const std::size_t half = at + (end - at) / 2;
            send(text.substr(at, half - at));
            read_by_now();
            send(text.substr(half, end - half));
            read_by_now();
            ended_by_now(--running);
            at = end;
        }
    }

private:
    void send(const std::string& piece) const
    {
        if (!write_all(pty_->master(), piece))
            throw std::runtime_error("typing at the terminal");
    }

    // Nothing announces a read of a terminal, and what the master writes
    // reaches the terminal's queue a moment later: the queue must stay
    // empty for 2 ms, looked at every 200 us. Only the speed depends on it.
    void read_by_now() const
    {
        const Deadline read_soon(patience);
        for (int empty_for = 0; empty_for < 10;) {
            int queued = 0;
            if (ioctl(pty_->terminal(), FIONREAD, &queued) != 0)
                failed("FIONREAD");
            empty_for = queued == 0 ? empty_for + 1 : 0;
            if (queued > 0 && read_soon.passed())
                gave_up("what was typed at the terminal to be read");
            usleep(200);
        }
    }

    // Waits until at most `running` readers of the crowd run: they are this
    // feeder's siblings, children of the test not yet ended.
    static void ended_by_now(int running)
    {
        const Deadline ended(patience);
        for (;;) {
            int still = 0;
            for (const int child : children_of(getppid()))
                if (child != getpid() && stat_fields(child).rfind('Z', 0) != 0)
                    ++still;
            if (still <= running)
                return;
            if (ended.passed())
                gave_up("the readint that took a number to end");
            usleep(200);
        }
    }

    Fd file_;
    AttachedLoop loop_;
    Fd direct_;
    std::optional<Pty> pty_;
};

class CrowdOnOneOpenFile : public testing::TestWithParam<Shared> {};

// Started together on one open description, each takes a number of its own,
// and the offset stands just after the last number taken, where the next
// reader of the file finds the rest.
TEST_P(CrowdOnOneOpenFile, EachTakesItsOwnNumber)
{
    const Shared kind = GetParam();
    const char* why = nullptr;
    if (kind == Shared::block_device || kind == Shared::block_device_direct)
        why = lacks(Ability::loop_devices);
    if (kind == Shared::terminal_raw) // whose feed counts the readers still running there
        why = lacks(Ability::proc);
    if (why != nullptr)
        GTEST_SKIP() << why;
    const int count = emulated() ? 8 : 16;
    std::string numbers;
    for (int i = 0; i < count; ++i) {
        numbers += std::to_string(100 + i) + " ";
    }
    const off_t after = static_cast<off_t>(numbers.size()) - 1;
    for (int round = 0; round < 20; ++round) {
        const SharedInput shared(kind, numbers + "REST\n");
        if (!shared.why_not().empty())
            GTEST_SKIP() << shared.why_not();
        const std::vector<Outcome> outcomes = run_together(std::vector<Options>(count, on(shared.in())),
            kind == Shared::terminal_raw ? std::function<void()>([&] { shared.type(numbers); }) : nullptr);
        ASSERT_EQ(right_of(outcomes), count) << "in round " << round << ":\n" << describe(outcomes);
        if (kind != Shared::terminal_raw) {
            ASSERT_EQ(lseek(shared.in(), 0, SEEK_CUR), after) << "in round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, CrowdOnOneOpenFile,
    testing::Values(
        Shared::regular_file, Shared::block_device, Shared::block_device_direct, Shared::terminal_raw),
    [](const auto& info) { return std::string(name(info.param)); });

// A crowd started together on a raw terminal, all its numbers typed at
// once before any reads: each takes its own, and none is left waiting for
// a number another took.
TEST(Readers, OnARawTerminalEachTakesItsOwnOfNumbersTypedAtOnce)
{
    const int count = emulated() ? 4 : 16;
    std::string numbers;
    for (int i = 0; i < count; ++i) {
        numbers += std::to_string(100 + i) + " ";
    }
    for (int round = 0; round < 5; ++round) {
        const Pty pty(Pty::Mode::raw);
        pty.type(numbers + "REST\n");
        const std::vector<Outcome> outcomes =
            run_together(std::vector<Options>(count, on(pty.terminal())), nullptr);
        ASSERT_EQ(right_of(outcomes), count) << "in round " << round << ":\n" << describe(outcomes);
        ASSERT_EQ(pty.queued(), "REST\n") << "in round " << round;
    }
}

// " 1 12" for every two readers of a crowd of `count`, then a line feed.
std::string ones_and_twelves(int count)
{
    std::string input;
    for (int i = 0; i < count / 2; ++i)
        input += " 1 12";
    return input + "\n";
}

// Expects a crowd fed ones_and_twelves() to have reported a 1 and a 12 for
// every two readers, with no error; a report that failed shows its error.
void expect_ones_and_twelves(const std::vector<Outcome>& outcomes, int count, int round)
{
    std::map<std::string, int> reports;
    for (const Outcome& o : outcomes)
        ++reports[o.out + (o.err.empty() && o.status == exited(0) ? "" : " " + o.err)];
    const std::map<std::string, int> expected = {{transcript("1"), count / 2}, {transcript("12"), count / 2}};
    EXPECT_EQ(reports, expected) << "in round " << round;
}

// More readers than the listen queue of the C library's SOMAXCONN holds, on
// numbers that arrive a few bytes at a time, so that many wait at once.
TEST(Readers, ACrowdOfTwoHundredTakeWholeNumbers)
{
    if (emulated())
        GTEST_SKIP() << "two hundred emulators at once measure the machine, not readint";
    constexpr int count = 200;
    const std::string input = ones_and_twelves(count);
    const std::vector<std::size_t> pieces = small_pieces(input.size());
    for (int round = 0; round < 2 && !HasFailure(); ++round) {
        Input in(Source::pipe);
        expect_ones_and_twelves(run_together(std::vector<Options>(count, on(in.child_end())),
                                    [&] { send_in_pieces(in, input, pieces); }),
            count, round);
        EXPECT_EQ(in.rest(), "\n") << "in round " << round;
    }
}

// A crowd whose readers may each have five descriptors, the three standard
// streams and two for a pipe's private copy: the queue in front of the
// line, which would take one more, is done without.
TEST(Readers, ACrowdWithFiveDescriptorsEachTakeWholeNumbers)
{
    if (emulated())
        GTEST_SKIP() << "a crowd of emulators measures the machine, not readint";
    constexpr int count = 40;
    const std::string input = ones_and_twelves(count);
    Input in(Source::pipe);
    std::vector<Options> readers(count, on(in.child_end()));
    for (Options& options : readers)
        options.descriptor_limit = 5;
    expect_ones_and_twelves(
        run_together(readers, [&] { send_in_pieces(in, input, small_pieces(input.size())); }), count, 0);
    EXPECT_EQ(in.rest(), "\n");
}

// A crowd in which every third reader may not look past its own process's
// locks (F_GETLK refused, with whatever error), as a filter of its own may
// refuse: each still takes a whole number of its own.
struct CrowdRefusedCase {
    Source source;
    int error;
};

void PrintTo(const CrowdRefusedCase& c, std::ostream* out)
{
    *out << name(c.source) << " " << strerrorname_np(c.error);
}

class CrowdWithFGetlkRefused : public testing::TestWithParam<CrowdRefusedCase> {};

TEST_P(CrowdWithFGetlkRefused, TakeWholeNumbers)
{
    if (emulated())
        GTEST_SKIP() << "a crowd of emulators measures the machine, not readint";
    constexpr int count = 60;
    const std::string input = ones_and_twelves(count);
    const bool file = GetParam().source == Source::file;
    for (int round = 0; round < 2 && !HasFailure(); ++round) {
        std::optional<Input> made;
        if (file)
            made.emplace(Source::file, input);
        else
            made.emplace(GetParam().source);
        Input& in = *made;
        std::vector<Options> readers(count, on(in.child_end()));
        for (std::size_t i = 0; i < readers.size(); i += 3)
            readers[i].failing = FailingCall{SYS_fcntl, STDIN_FILENO, GetParam().error, F_GETLK};
        expect_ones_and_twelves(run_together(
                                    readers,
                                    file ? std::function<void()>()
                                         : [&] { send_in_pieces(in, input, small_pieces(input.size())); }),
            count, round);
        EXPECT_EQ(in.rest(), "\n") << "in round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, CrowdWithFGetlkRefused, testing::ValuesIn([] {
    std::vector<CrowdRefusedCase> cases;
    for (const Source source : {Source::pipe, Source::file})
        for (const int error : {EPERM, ENOSYS, EINVAL, EACCES})
            cases.push_back({source, error});
    return cases;
}()),
    [](const auto& info) {
        return std::string(name(info.param.source)) + "_" + strerrorname_np(info.param.error);
    });

class AsAnotherUser : public testing::TestWithParam<Source> {};

TEST_P(AsAnotherUser, GetsItsNumberAndLeavesTheRest)
{
    // The test, as root, made the pipe; readint runs as another user, who may
    // read it but not open it again.
    if (const char* why = lacks(Ability::another_user))
        GTEST_SKIP() << why;
    Options options;
    options.as_nobody = true;
    const Outcome got = run(GetParam(), "  42 43\n", options);
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, " 43\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, AsAnotherUser,
    testing::Values(Source::pipe, Source::fifo, Source::packets, Source::socket), source_name);

// Locks of the input's line that someone other than readint holds when
// readint comes to take its turn. Every one of them is someone ahead, but
// one that cannot go: a lock of readint's own open file description, left
// by a program that has ended.
enum class Holds : std::uint8_t {
    a_place,                    // a place in line, above free bytes, as a readint before it holds one
    choosing,                   // the mark of a readint choosing its place
    a_writers_lock_of_choosing, // a write lock, by one who may only write the FIFO
    the_whole_input,            // a read lock of all of the FIFO
    the_top_of_the_line,        // a byte just below the largest offset
    a_lock_of_another_description,
    a_lock_left_on_choosing, // by a program that has ended, on readint's own description
    a_lock_left_on_the_first_place,
};

struct HolderCase {
    const char* label;
    bool readint_as_nobody;
    bool holder_as_nobody;
    Holds holds;
    bool waited_for; // readint waits in line until the holder goes
    const char* reads;
};

const HolderCase holder_cases[] = {
    {"a_place", false, false, Holds::a_place, true, "43"},
    {"a_place_of_another_user", false, true, Holds::a_place, true, "43"},
    {"a_place_of_root", true, false, Holds::a_place, true, "43"},
    {"choosing", false, false, Holds::choosing, true, "43"},
    {"a_writers_lock_of_choosing", false, true, Holds::a_writers_lock_of_choosing, true, "42"},
    {"the_whole_input", false, true, Holds::the_whole_input, true, "43"},
    {"the_top_of_the_line", false, false, Holds::the_top_of_the_line, true, "43"},
    {"a_lock_of_another_description", false, false, Holds::a_lock_of_another_description, true, "43"},
    {"a_lock_left_on_choosing", false, false, Holds::a_lock_left_on_choosing, false, "42"},
    {"a_lock_left_on_the_first_place", false, false, Holds::a_lock_left_on_the_first_place, false, "42"},
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.label; }

// A child process that holds a lock of the FIFO as the case says, until the
// test lets it go: then it takes the first number itself, if it may read
// the FIFO, and ends, which lets its lock go. A lock left on readint's own
// description is taken by a child that ends at once.
class LockHolder {
public:
    LockHolder(const NamedFifo& fifo, const HolderCase& c)
    {
        Fd go_read;
        make_pipe(go_read, go_);
        helper_ = ready_helper("the holder of the lock to lock", [&](int ready) {
            go_ = Fd(); // so that the test's letting go is the end of the pipe
            hold(c, fifo, go_read.get(), ready);
        });
    }
    void let_go() { go_ = Fd(); }

private:
    [[noreturn]] static void hold(const HolderCase& c, const NamedFifo& fifo, int go, int ready)
    {
        if (c.holder_as_nobody && !become_nobody())
            _exit(1);
        int reader = fifo.reader();
        bool locked = false;
        switch (c.holds) {
        case Holds::a_place:
            locked = lock(reader, F_SETLK, F_RDLCK, line_first_place + 5, 1);
            break;
        case Holds::choosing:
            locked = lock(reader, F_SETLK, F_RDLCK, line_choosing, 1);
            break;
        case Holds::a_writers_lock_of_choosing: {
            // Of its own opening, write-only: it may not read.
            const int writer = open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK);
            locked = writer >= 0 && lock(writer, F_SETLK, F_WRLCK, line_choosing, 1);
            reader = -1;
            break;
        }
        case Holds::the_whole_input:
            locked = lock(reader, F_SETLK, F_RDLCK, 0, 0);
            break;
        case Holds::the_top_of_the_line:
            locked = lock(reader, F_SETLK, F_RDLCK, line_last_place - 1, 1);
            break;
        case Holds::a_lock_of_another_description:
            reader = open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK);
            locked = reader >= 0 && lock(reader, F_OFD_SETLK, F_RDLCK, line_first_place, 1);
            break;
        case Holds::a_lock_left_on_choosing:
            locked = lock(reader, F_OFD_SETLK, F_RDLCK, line_choosing, 1);
            break;
        case Holds::a_lock_left_on_the_first_place:
            locked = lock(reader, F_OFD_SETLK, F_RDLCK, line_first_place, 1);
            break;
        }
        if (!locked)
            _exit(1);
        (void)!write(ready, "!", 1);
        if (!c.waited_for)
            _exit(0);
        char byte = 0;
        while (read(go, &byte, 1) < 0 && errno == EINTR) {}
        char first[4]; // "  42", which readint would have read
        _exit(reader < 0 || read(reader, first, sizeof first) == 4 ? 0 : 1);
    }

    Fd go_;
    Helper helper_;
};

// Whether readint holds a place in the input's line, as its locks show to
// anyone: it has lined up. Its wait shows in /proc/PID/syscall too, but
// another user's is kept from a root without CAP_SYS_PTRACE, as a
// container's is.
// Fails at once if readint has ended; false after ten seconds.
bool holds_a_place(Child& readint, int input)
{
    return eventually(readint, "take its place in line", [&] {
        for (const RecordLock& held : record_locks(input))
            if (held.pid == readint.pid() && held.first >= line_first_place)
                return true;
        return false;
    });
}

class ForeignLockOfTheLine : public testing::TestWithParam<HolderCase> {};

// readint lines up behind anyone's lock in the line's range, and goes on
// once it is gone; a lock that cannot go, it does not wait for.
TEST_P(ForeignLockOfTheLine, IsWaitedFor)
{
    const HolderCase& c = GetParam();
    if (const char* why = c.readint_as_nobody || c.holder_as_nobody ? lacks(Ability::another_user) : nullptr)
        GTEST_SKIP() << why;
    if (const char* why = c.waited_for && !c.readint_as_nobody ? lacks(Ability::proc) : nullptr)
        GTEST_SKIP() << why;
    NamedFifo fifo(c.holds == Holds::a_writers_lock_of_choosing ? 0622 : 0600);
    fifo.send("  42 43\n");
    LockHolder holder(fifo, c);
    Options options = on(fifo.reader());
    options.as_nobody = c.readint_as_nobody;
    Child readint = start(options);
    if (c.waited_for) {
        if (c.readint_as_nobody)
            ASSERT_TRUE(holds_a_place(readint, fifo.reader())) << "readint never took its place in line";
        else
            ASSERT_TRUE(waiting(readint, Wait::in_line)) << "readint never waited in line";
        holder.let_go();
    }
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript(c.reads));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(fifo.rest(), c.reads == std::string("43") ? "\n" : " 43\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, ForeignLockOfTheLine, testing::ValuesIn(holder_cases),
    [](const auto& info) { return std::string(info.param.label); });

// Two readint that come one after the other behind a holder, each with its
// clock: none, or one of a time namespace far ahead or far behind.
struct ClocksCase {
    const char* label;
    std::optional<Clock> first;
    std::optional<Clock> second;
};

const ClocksCase clocks_cases[] = {
    {"the_later_far_behind", std::nullopt, Clock::far_behind},
    {"the_later_far_ahead", std::nullopt, Clock::far_ahead},
    {"the_earlier_far_ahead", Clock::far_ahead, std::nullopt},
    {"the_earlier_far_ahead_the_later_far_behind", Clock::far_ahead, Clock::far_behind},
};

void PrintTo(const ClocksCase& c, std::ostream* out) { *out << c.label; }

class ClocksOfTimeNamespaces : public testing::TestWithParam<ClocksCase> {};

// The one that came later takes the later turn, whatever the clocks say.
TEST_P(ClocksOfTimeNamespaces, TheLaterComesAfter)
{
    const ClocksCase& c = GetParam();
    for (const Ability needed : {Ability::time_namespace, Ability::proc})
        if (const char* why = lacks(needed))
            GTEST_SKIP() << why;
    NamedFifo fifo;
    fifo.send("  42 43 44\n");
    const HolderCase ahead = {"a_place", false, false, Holds::a_place, true, "43"};
    LockHolder holder(fifo, ahead);
    std::vector<Child> readers;
    for (const std::optional<Clock>& clock : {c.first, c.second}) {
        Options options = on(fifo.reader());
        if (clock)
            options.shell = in_time_namespace(*clock);
        readers.push_back(start(options));
        ASSERT_TRUE(waiting(readers.back(), Wait::in_line)) << "readint never waited in line";
    }
    holder.let_go();
    const Outcome earlier = readers[0].wait();
    const Outcome later = readers[1].wait();
    EXPECT_EQ(earlier.out, transcript("43"));
    EXPECT_EQ(later.out, transcript("44"));
    EXPECT_EQ(earlier.err + later.err, "");
    EXPECT_EQ(fifo.rest(), "\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, ClocksOfTimeNamespaces, testing::ValuesIn(clocks_cases),
    [](const auto& info) { return std::string(info.param.label); });

// Starts readint traced and holds it just before its nth call of the kind
// on standard input; there a reader that is not readint, and holds no lock,
// takes `count` bytes of the input. Then readint goes on.
Outcome run_robbed(Input& in, InputCall call, int nth, std::size_t count)
{
    Options options = on(in.child_end());
    options.traced = true;
    Child readint = start(options);
    Tracer tracer(readint);
    if (!tracer.hold_before(call, nth))
        throw std::runtime_error("readint never made that call on its input");
    std::string stolen(count, '\0');
    if (read(in.child_end(), stolen.data(), count) != static_cast<ssize_t>(count) || !tracer.let_go())
        throw std::runtime_error(std::string("robbing readint: ") + std::strerror(errno));
    return readint.wait();
}

// Robbed just before its take: readint reports no number and says so, also
// where the bytes left look the same as those taken (on a stream socket the
// byte after the number must still be next), where nothing is left (no wait
// for bytes no one looked at), and on a non-blocking input.
struct RobberyCase {
    const char* label;
    Source source;
    const char* input;
    std::size_t stolen;
    bool non_blocking;
};

const RobberyCase robberies[] = {
    {"pipe", Source::pipe, "  12345 678\n", 3, false},
    {"fifo", Source::fifo, "  12345 678\n", 3, false},
    {"socket", Source::socket, "  12345 678\n", 3, false},
    {"tcp", Source::tcp, "  12345 678\n", 3, false},
    {"socket_same_bytes_come_next", Source::socket, "1 12\n", 2, false},
    {"tcp_same_bytes_come_next", Source::tcp, "1 12\n", 2, false},
    {"pipe_all_taken", Source::pipe, "  12345 ", 8, false},
    {"fifo_all_taken", Source::fifo, "  12345 ", 8, false},
    {"socket_all_taken", Source::socket, "  12345 ", 8, false},
    {"pipe_all_taken_non_blocking", Source::pipe, "  12345 ", 8, true},
    {"fifo_all_taken_non_blocking", Source::fifo, "  12345 ", 8, true},
};

void PrintTo(const RobberyCase& c, std::ostream* out) { *out << c.label; }

class BytesTakenBeforeTheTake : public testing::TestWithParam<RobberyCase> {};

TEST_P(BytesTakenBeforeTheTake, SaysSoAndReportsNoNumber)
{
    if (const char* why = lacks(Ability::tracing))
        GTEST_SKIP() << why;
    const RobberyCase& c = GetParam();
    Input in(c.source);
    in.send(c.input);
    if (c.non_blocking) {
        ASSERT_EQ(fcntl(in.child_end(), F_SETFL, O_NONBLOCK), 0);
    }
    const Outcome got = run_robbed(in, InputCall::take, 1, c.stolen);
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, taken_by_another);
    EXPECT_EQ(got.status, exited(1));
}

INSTANTIATE_TEST_SUITE_P(Readers, BytesTakenBeforeTheTake, testing::ValuesIn(robberies),
    [](const auto& info) { return std::string(info.param.label); });

// Another reader reads the same open file while readint is in its turn,
// held just before its look: the offset no longer stands where readint
// found it, so readint leaves it where that reader did, and says so.
TEST(Readers, AFileReadByAnotherInTheTurnSaysSo)
{
    if (const char* why = lacks(Ability::tracing))
        GTEST_SKIP() << why;
    Input in(Source::file, "42 rest\n");
    const Outcome got = run_robbed(in, InputCall::look, 1, 3);
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, taken_by_another);
    EXPECT_EQ(got.status, exited(1));
    EXPECT_EQ(in.rest(), "rest\n");
}

class PipeMovedOnBeforeTheTake : public testing::TestWithParam<Source> {};

// Robbed after its look but before it looks again, just before the take:
// nothing of its own taken yet, readint converts what is there now.
TEST_P(PipeMovedOnBeforeTheTake, StartsTheConversionOver)
{
    if (const char* why = lacks(Ability::tracing))
        GTEST_SKIP() << why;
    Input in(GetParam());
    in.send("  12345 678\n");
    const Outcome got = run_robbed(in, InputCall::look, 2, 3);
    EXPECT_EQ(got.out, transcript("2345"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), " 678\n");
}

INSTANTIATE_TEST_SUITE_P(
    Readers, PipeMovedOnBeforeTheTake, testing::Values(Source::pipe, Source::fifo), source_name);

// Locks of readint's own process that came through its exec, from the
// program it was, are none of its places: they stand in its way only until
// it lets them go.
struct InheritedCase {
    const char* label;
    off_t first;
    off_t last;
};

const InheritedCase inherited_cases[] = {
    {"a_place", line_first_place + 3, line_first_place + 3},
    {"every_place", line_first_place, line_last_place},
    {"a_choosing_byte_and_on", line_choosing + 1, line_last_place},
    {"the_whole_input", 0, line_last_place},
};

void PrintTo(const InheritedCase& c, std::ostream* out) { *out << c.label; }

class InheritedLock : public testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedLock, IsNotWaitedFor)
{
    Options options;
    options.locked_before_exec = {GetParam().first, GetParam().last};
    const Outcome got = run(Source::pipe, "  42 43\n", options);
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, " 43\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, InheritedLock, testing::ValuesIn(inherited_cases),
    [](const auto& info) { return std::string(info.param.label); });

// Readers that come one after another, each once the one before it
// sleeps, take the numbers in the order they came: the first waits for
// input, the second in line behind it, and the rest asleep in the queue in
// front of the line, which the kernel wakes one at a time.
TEST(Readers, OneAfterAnotherTakeTheirNumbersInTheOrderTheyCame)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    constexpr int count = 6;
    Input in(Source::pipe);
    std::vector<Child> readers;
    for (int i = 0; i < count; ++i) {
        readers.push_back(start(on(in.child_end())));
        const Wait wait = i == 0 ? Wait::for_input : i == 1 ? Wait::in_line : Wait::in_queue;
        ASSERT_TRUE(waiting(readers.back(), wait)) << "reader " << i + 1;
    }
    in.send("1 2 3 4 5 6\nrest");
    in.end();
    for (int i = 0; i < count; ++i) {
        const Outcome got = readers[static_cast<std::size_t>(i)].wait();
        EXPECT_EQ(got.out, transcript(std::to_string(i + 1))) << "reader " << i + 1;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, exited(0));
    }
    EXPECT_EQ(in.rest(), "\nrest");
}

// Starts readint on `in`, which holds "  42 43\n" behind the test's read
// lock of the line's first place; once readint waits in line, lets the
// lock go, and expects readint to take 42 and leave the rest.
void lets_go_once_it_waits_in_line(Input& in, const Options& options)
{
    Child readint = start(options);
    ASSERT_TRUE(waiting(readint, Wait::in_line)) << "readint did not wait in line";
    ASSERT_TRUE(lock(in.child_end(), F_SETLK, F_UNLCK, line_first_place, 1));
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), " 43\n");
}

// Where a filter answers flock with EINTR every time, the try that cannot
// sleep and the wait alike, or the wait alone, the queue is as refused:
// readint waits in line behind the one ahead, asleep, rather than ask for
// the queue again and again.
class QueueInterruptedForEver : public testing::TestWithParam<long> {};

TEST_P(QueueInterruptedForEver, IsRefused)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    Input in(Source::pipe);
    in.send("  42 43\n");
    // Someone ahead in line, and holding the queue with its mark in front.
    ASSERT_TRUE(lock(in.child_end(), F_SETLK, F_RDLCK, line_first_place, 1));
    ASSERT_TRUE(lock(in.child_end(), F_SETLK, F_RDLCK, line_front_mark, 1));
    const Fd queue(open(("/proc/self/fd/" + std::to_string(in.child_end())).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(queue.get(), 0) << std::strerror(errno);
    ASSERT_EQ(flock(queue.get(), LOCK_EX), 0);
    Options options = on(in.child_end());
    // readint's own description of the input is its first free descriptor.
    options.failing = FailingCall{SYS_flock, 3, EINTR, GetParam()};
    lets_go_once_it_waits_in_line(in, options);
}

INSTANTIATE_TEST_SUITE_P(Readers, QueueInterruptedForEver, testing::Values(-1L, long{LOCK_EX}),
    [](const auto& info) { return std::string(info.param == LOCK_EX ? "the_wait_alone" : "every_flock"); });

// A flock of the input that is no readint's, held all through: by the
// description the crowd shares, as a script's `flock -x 0` holds it, or by
// another opening of the file, as a program that holds `flock FILE` does.
// It is no queue of readint's: each takes its own number all the same.
enum class ForeignFlock : std::uint8_t { the_crowds_description, another_opening };

class ForeignFlockHeld : public testing::TestWithParam<ForeignFlock> {};

TEST_P(ForeignFlockHeld, TheCrowdTakesWholeNumbers)
{
    constexpr int count = 16;
    std::string numbers;
    for (int i = 1; i <= count; ++i)
        numbers += " " + std::to_string(i);
    Input in(Source::file, numbers + "\n");
    Fd other;
    int held = in.child_end();
    if (GetParam() == ForeignFlock::another_opening) {
        other = Fd(open(("/proc/self/fd/" + std::to_string(in.child_end())).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(other.get(), 0) << std::strerror(errno);
        held = other.get();
    }
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::vector<Outcome> outcomes =
        run_together(std::vector<Options>(count, on(in.child_end())), nullptr);
    std::set<std::string> reports;
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, exited(0));
        reports.insert(o.out);
    }
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(count)) << describe(outcomes);
    EXPECT_EQ(in.rest(), "\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, ForeignFlockHeld,
    testing::Values(ForeignFlock::the_crowds_description, ForeignFlock::another_opening),
    [](const auto& info) {
        return std::string(info.param == ForeignFlock::the_crowds_description ? "the_crowds_description"
                                                                              : "another_opening");
    });

// A lock that shows readint's own pid and that it cannot let go, as a
// process that shared the table of descriptors of the program that became
// readint keeps it: readint waits for it asleep, as for anyone's, and goes
// on once the sharer ends.
TEST(Readers, ALockWithItsOwnPidKeptByASharerIsWaitedForAsleep)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    Input in(Source::pipe);
    in.send("  42 43\n");
    Fd until_read, until_write;
    make_pipe(until_read, until_write);
    Options options = on(in.child_end());
    options.locked_with_a_sharer = Options::SharedLock{line_first_place, line_first_place, until_read.get()};
    Child readint = start(options);
    ASSERT_TRUE(waiting(readint, Wait::in_line)) << "readint never slept in line";
    until_write = Fd(); // the sharer ends, and the lock with it
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), " 43\n");
}

// Where a security module (EACCES), a filter or the kernel refuses record
// locks, readint reads alone.
class LocksRefused : public testing::TestWithParam<int> {};

TEST_P(LocksRefused, ReadsAlone)
{
    Options options;
    options.failing = FailingCall{SYS_fcntl, STDIN_FILENO, GetParam()};
    const Outcome got = run(Source::pipe, "  42 43\n", options);
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, " 43\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, LocksRefused, testing::Values(EACCES, EPERM, ENOLCK),
    [](const auto& info) { return std::string(strerrorname_np(info.param)); });

// A call that a filter answers EINTR every time is made again only so
// often, then is refused as by any other error: a lock or a look of the
// line's sends readint on alone, a read is a read error with the system's
// reason. The watchdog fails a readint that spins meanwhile.
struct InterruptedCase {
    const char* label;
    FailingCall call;
    Source source;
    const char* value;
    bool read_error;
    const char* rest;
};

const InterruptedCase interrupted_cases[] = {
    {"F_SETLK", {SYS_fcntl, STDIN_FILENO, EINTR, F_SETLK}, Source::pipe, "42", false, " 43\n"},
    {"F_GETLK", {SYS_fcntl, STDIN_FILENO, EINTR, F_GETLK}, Source::pipe, "42", false, " 43\n"},
    {"pread", {SYS_pread64, STDIN_FILENO, EINTR}, Source::file, "0", true, "  42 43\n"},
    {"tee", {SYS_tee, STDIN_FILENO, EINTR}, Source::pipe, "0", true, "  42 43\n"},
};

void PrintTo(const InterruptedCase& c, std::ostream* out) { *out << c.label; }

class CallInterruptedForEver : public testing::TestWithParam<InterruptedCase> {};

TEST_P(CallInterruptedForEver, IsRefused)
{
    const InterruptedCase& c = GetParam();
    Options options;
    options.failing = c.call;
    const Outcome got = run(c.source, "  42 43\n", options);
    EXPECT_EQ(got.out, transcript(c.value));
    EXPECT_EQ(got.err, c.read_error ? read_error(EINTR) : "");
    EXPECT_EQ(got.status, exited(c.read_error ? 1 : 0));
    EXPECT_EQ(got.rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(Readers, CallInterruptedForEver, testing::ValuesIn(interrupted_cases),
    [](const auto& info) { return std::string(info.param.label); });

// Where a filter refuses one way of looking alone, with whatever error,
// readint still waits in line behind a lock of someone else's, until it
// goes: without F_OFD_GETLK it looks with F_GETLK, and without F_GETLK it
// keeps its place through a description of its own, looking through it.
class OneWayOfLookingRefused : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(OneWayOfLookingRefused, StillWaitsInLine)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    const auto [command, error] = GetParam();
    Input in(Source::pipe);
    in.send("  42 43\n");
    ASSERT_TRUE(lock(in.child_end(), F_SETLK, F_RDLCK, line_first_place, 1));
    Options options = on(in.child_end());
    options.failing = FailingCall{SYS_fcntl, STDIN_FILENO, error, command};
    lets_go_once_it_waits_in_line(in, options);
}

INSTANTIATE_TEST_SUITE_P(Readers, OneWayOfLookingRefused,
    testing::Combine(testing::Values(F_OFD_GETLK, F_GETLK), testing::Values(ENOSYS, EPERM, EACCES, EINVAL)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == F_GETLK ? "F_GETLK_" : "F_OFD_GETLK_") +
            strerrorname_np(std::get<1>(info.param));
    });

// flock(2) locks are none of the line's: a script that flock(1)s its input
// first, as scripts that take turns do, and another user who can open a
// FIFO, do not stall readint.
enum class OthersLock { flock_on_the_pipe, flock_on_a_fifo_of_another_user };

const char* name(OthersLock lock)
{
    switch (lock) {
    case OthersLock::flock_on_the_pipe:
        return "flock_on_the_pipe";
    case OthersLock::flock_on_a_fifo_of_another_user:
        return "flock_on_a_fifo_of_another_user";
    }
    return "?";
}

void PrintTo(OthersLock lock, std::ostream* out) { *out << name(lock); }

class FlockOfOthers : public testing::TestWithParam<OthersLock> {};

TEST_P(FlockOfOthers, IsNotWaitedFor)
{
    const OthersLock lock = GetParam();
    std::optional<Input> pipe;
    std::optional<NamedFifo> fifo;
    Helper holder;
    int input = -1;
    switch (lock) {
    case OthersLock::flock_on_the_pipe:
        pipe.emplace(Source::pipe);
        pipe->send("  42 43\n");
        input = pipe->child_end();
        ASSERT_EQ(flock(input, LOCK_EX), 0);
        break;
    case OthersLock::flock_on_a_fifo_of_another_user:
        if (const char* why = lacks(Ability::another_user))
            GTEST_SKIP() << why;
        fifo.emplace(0644);
        fifo->send("  42 43\n");
        input = fifo->reader();
        // Held by a helper as nobody, on a description of its own.
        holder = ready_helper("the holder of the lock to lock", [&](int ready) {
            if (!become_nobody())
                _exit(1);
            const int own = open(fifo->path().c_str(), O_RDONLY | O_NONBLOCK);
            if (own < 0 || flock(own, LOCK_EX) != 0)
                _exit(1);
            (void)!write(ready, "!", 1);
            pause();
        });
        break;
    }
    const Outcome got = run(on(input));
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.status, exited(0));
}

INSTANTIATE_TEST_SUITE_P(Readers, FlockOfOthers,
    testing::Values(OthersLock::flock_on_the_pipe, OthersLock::flock_on_a_fifo_of_another_user),
    [](const auto& info) { return std::string(name(info.param)); });

// A record lock of a whole socket, by one who shares it and goes on
// running once it lets the lock go: readint waits while it is held, and
// finds it gone though no process ended.
TEST(Readers, ARecordLockOfTheWholeSocketIsWaitedForUntilItGoes)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    Input in(Source::socket);
    in.send("  42 43\n");
    ASSERT_TRUE(lock(in.child_end(), F_SETLK, F_WRLCK, 0, 0)); // l_len 0: all of it
    Child readint = start(on(in.child_end()));
    ASSERT_TRUE(waiting(readint, Wait::in_line)) << "readint never waited in line";
    ASSERT_TRUE(lock(in.child_end(), F_SETLK, F_UNLCK, 0, 0));
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), " 43\n");
}

} // namespace
