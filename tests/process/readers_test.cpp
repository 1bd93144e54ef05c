// Readers that are not alone on their input: several readint started at
// once, readint of another user than the one who made the pipe, and a reader
// that is not readint taking bytes readint had looked at.

#include "harness.hpp"
#include "turn_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

// Starts `count` readint on one input at the same moment, then feeds it
// `input` at once (where writes are records, a byte to each, so that a read
// loses none), and returns what each wrote and how it ended.
std::vector<Outcome> run_together(Source source, Input& in, int count, bool as_nobody, std::string_view input)
{
    Fd gate_read, gate_write;
    make_pipe(gate_read, gate_write);
    Options options = on(in.child_end());
    options.as_nobody = as_nobody;
    options.start_gate = gate_read.get();
    std::vector<Child> readers;
    readers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        readers.push_back(start(options));
    const std::string go(static_cast<std::size_t>(count), '!');
    if (write(gate_write.get(), go.data(), go.size()) != count)
        ADD_FAILURE() << "start gate: " << std::strerror(errno);
    if (source == Source::packets)
        for (std::size_t i = 0; i < input.size(); ++i)
            in.send(input.substr(i, 1));
    else
        in.send(input);
    std::vector<Outcome> outcomes;
    outcomes.reserve(readers.size());
    for (Child& reader : readers)
        outcomes.push_back(reader.wait());
    return outcomes;
}

std::string describe(const std::vector<Outcome>& outcomes)
{
    std::string all;
    for (const Outcome& o : outcomes)
        all += testing::PrintToString(o.out) + " " + testing::PrintToString(o.err) + " " +
            testing::PrintToString(o.status) + "\n";
    return all;
}

class Together : public testing::TestWithParam<std::tuple<Source, bool>> {};

// Each takes a number of its own, never one another has taken, nor a part
// of one, and what none of them took stays.
TEST_P(Together, EachTakesItsOwnNumber)
{
    const auto [source, as_nobody] = GetParam();
    if (as_nobody && !can_switch_user())
        GTEST_SKIP() << "switching to another user needs root";
    constexpr int readers = 8;
    std::vector<std::string> expected;
    std::string input;
    for (int i = 0; i < readers; ++i) {
        input += std::to_string(100 + i) + " ";
        expected.push_back(transcript(std::to_string(100 + i)));
    }
    input += "\n";
    for (int round = 0; round < 20; ++round) {
        Input in(source);
        const std::vector<Outcome> outcomes = run_together(source, in, readers, as_nobody, input);
        std::vector<std::string> reports;
        for (const Outcome& o : outcomes)
            if (o.status == exited(0) && o.err.empty())
                reports.push_back(o.out);
        std::sort(reports.begin(), reports.end());
        ASSERT_EQ(reports, expected) << "in round " << round << ":\n" << describe(outcomes);
        ASSERT_EQ(in.rest(), " \n") << "in round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, Together,
    testing::Combine(
        testing::Values(Source::pipe, Source::packets, Source::socket, Source::tcp), testing::Bool()),
    [](const auto& info) {
        return std::string(name(std::get<0>(info.param))) +
            (std::get<1>(info.param) ? "_other_user" : "_same_user");
    });

class OtherUser : public testing::TestWithParam<Source> {};

TEST_P(OtherUser, GetsItsNumberAndLeavesTheRest)
{
    // The test, as root, made the pipe; readint runs as another user, who may
    // read it but not open it again.
    if (!can_switch_user())
        GTEST_SKIP() << "switching to another user needs root";
    Options options;
    options.as_nobody = true;
    const Outcome got = run(GetParam(), "  42 43\n", options);
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, " 43\n");
}

INSTANTIATE_TEST_SUITE_P(
    Readers, OtherUser, testing::Values(Source::pipe, Source::packets, Source::socket), source_name);

// Someone holding the name of an input's turn, in a child process, until
// the test lets go: as root or as nobody, reading the input too or an
// outsider, listening, only bound, or listening with no room for waiters.
struct HolderCase {
    const char* label;
    bool readint_as_nobody;
    bool holder_as_nobody;
    bool reads_the_input;
    enum Kind : std::uint8_t { listening, bound_only, queue_full } kind;
    bool waited_for;
};

const HolderCase holder_cases[] = {
    {"outsider", false, true, false, HolderCase::listening, false},
    {"outsider_only_bound", false, true, false, HolderCase::bound_only, false},
    {"outsider_with_no_room_for_waiters", false, true, false, HolderCase::queue_full, false},
    {"outsider_of_our_own_user", true, true, false, HolderCase::listening, false},
    {"reader_of_another_user", false, true, true, HolderCase::listening, true},
    {"reader_of_our_own_user", true, true, true, HolderCase::listening, true},
    {"root", true, false, false, HolderCase::listening, true},
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.label; }

class TurnHolder {
public:
    TurnHolder(int input, const HolderCase& c)
    {
        struct stat about {};
        if (fstat(input, &about) != 0)
            throw std::runtime_error("fstat");
        sockaddr_un name{};
        const socklen_t size = turn_name(about.st_dev, about.st_ino, name);
        const auto* address = reinterpret_cast<const sockaddr*>(&name);
        Fd ready_read, ready_write;
        make_pipe(ready_read, ready_write);
        make_pipe(release_read_, release_write_);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Nothing of the test's but what the case keeps, moved out of the
            // way first so that no dup2 overwrites one still needed.
            const int kept[3] = {fcntl(ready_write.get(), F_DUPFD, 10),
                fcntl(release_read_.get(), F_DUPFD, 10), c.reads_the_input ? fcntl(input, F_DUPFD, 10) : -1};
            for (int i = 0; i < 3; ++i)
                if (kept[i] >= 0 && dup2(kept[i], 3 + i) < 0)
                    _exit(1);
            if (close_range(c.reads_the_input ? 6 : 5, ~0U, 0) != 0)
                _exit(1);
            // As readint is after its exec: its own user may look at its
            // descriptors in /proc.
            if (c.holder_as_nobody && (!become_nobody() || prctl(PR_SET_DUMPABLE, 1) != 0))
                _exit(1);
            const int turn = socket(AF_UNIX, SOCK_STREAM, 0);
            if (turn < 0 || bind(turn, address, size) != 0)
                _exit(1);
            if (c.kind != HolderCase::bound_only &&
                listen(turn, c.kind == HolderCase::queue_full ? 0 : 16) != 0)
                _exit(1);
            const int waiter = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (c.kind == HolderCase::queue_full && connect(waiter, address, size) != 0)
                _exit(1);
            (void)!write(3, "!", 1);
            char byte = 0;
            (void)!read(4, &byte, 1); // until the test lets go
            _exit(0);
        }
        ready_write = Fd();
        wait_readable(ready_read.get(), "the holder of the turn to be ready");
        char byte = 0;
        held_ = read(ready_read.get(), &byte, 1) == 1;
    }
    TurnHolder(const TurnHolder&) = delete;
    TurnHolder& operator=(const TurnHolder&) = delete;
    ~TurnHolder() { release(); }
    bool held() const { return held_; }
    void release()
    {
        release_write_ = Fd();
        if (pid_ > 0)
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    Fd release_read_, release_write_;
    int pid_ = -1;
    bool held_ = false;
};

class Turn : public testing::TestWithParam<HolderCase> {};

// readint waits for its turn only while the holder could as well keep the
// input from it: it reads the input too, or it is root. Anyone else who
// holds the name, however, stalls no one.
TEST_P(Turn, IsWaitedForOnlyFromThoseWhoReadTheInputAndRoot)
{
    const HolderCase& c = GetParam();
    if (!can_switch_user())
        GTEST_SKIP() << "switching to another user needs root";
    Input in(Source::pipe);
    in.send("  42 43\n");
    TurnHolder holder(in.child_end(), c);
    ASSERT_TRUE(holder.held());
    Options options = on(in.child_end());
    options.as_nobody = c.readint_as_nobody;
    Child readint = start(options);
    if (c.waited_for) {
        ASSERT_TRUE(asleep_in(readint.pid(), {"poll"})) << "readint did not wait for its turn";
        holder.release();
    }
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), " 43\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, Turn, testing::ValuesIn(holder_cases),
    [](const auto& info) { return std::string(info.param.label); });

// Runs readint traced, and just before it first takes from standard input
// what it looked at, takes `count` bytes of the input itself: a reader that
// is not readint and holds no lock.
Outcome run_robbed(Input& in, std::size_t count)
{
    Options options = on(in.child_end());
    options.traced = true;
    Child readint = start(options);
    if (!readint.hold_before(InputCall::take))
        throw std::runtime_error("readint never took from its input");
    std::string stolen(count, '\0');
    if (read(in.child_end(), stolen.data(), count) != static_cast<ssize_t>(count) || !readint.let_go())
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
    {"socket", Source::socket, "  12345 678\n", 3, false},
    {"tcp", Source::tcp, "  12345 678\n", 3, false},
    {"socket_same_bytes_come_next", Source::socket, "1 12\n", 2, false},
    {"tcp_same_bytes_come_next", Source::tcp, "1 12\n", 2, false},
    {"pipe_all_taken", Source::pipe, "  12345 ", 8, false},
    {"socket_all_taken", Source::socket, "  12345 ", 8, false},
    {"pipe_all_taken_non_blocking", Source::pipe, "  12345 ", 8, true},
};

void PrintTo(const RobberyCase& c, std::ostream* out) { *out << c.label; }

class Robbed : public testing::TestWithParam<RobberyCase> {};

TEST_P(Robbed, SaysSoAndReportsNoNumber)
{
    const RobberyCase& c = GetParam();
    Input in(c.source);
    in.send(c.input);
    if (c.non_blocking) {
        ASSERT_EQ(fcntl(in.child_end(), F_SETFL, O_NONBLOCK), 0);
    }
    const Outcome got = run_robbed(in, c.stolen);
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, taken_by_another);
    EXPECT_EQ(got.status, exited(1));
}

INSTANTIATE_TEST_SUITE_P(Readers, Robbed, testing::ValuesIn(robberies),
    [](const auto& info) { return std::string(info.param.label); });

// Locks that whoever shares the input holds on it are none of readint's: a
// script that flock(1)s its input first, as scripts that take turns do;
// another user who can open a FIFO; a POSIX lock on a socket.
enum class OthersLock { flock_on_the_pipe, flock_on_a_fifo_of_another_user, record_lock_on_the_socket };

const char* name(OthersLock lock)
{
    switch (lock) {
    case OthersLock::flock_on_the_pipe:
        return "flock_on_the_pipe";
    case OthersLock::flock_on_a_fifo_of_another_user:
        return "flock_on_a_fifo_of_another_user";
    case OthersLock::record_lock_on_the_socket:
        return "record_lock_on_the_socket";
    }
    return "?";
}

void PrintTo(OthersLock lock, std::ostream* out) { *out << name(lock); }

class LockOfOthers : public testing::TestWithParam<OthersLock> {};

TEST_P(LockOfOthers, IsNotWaitedFor)
{
    const OthersLock lock = GetParam();
    char folder[] = "/tmp/readint-fifo-XXXXXX";
    std::string fifo;
    Fd in_fd;
    Fd held;
    std::optional<Input> in;
    pid_t holder = -1;
    if (lock == OthersLock::flock_on_a_fifo_of_another_user) {
        if (!can_switch_user())
            GTEST_SKIP() << "switching to another user needs root";
        ASSERT_NE(mkdtemp(folder), nullptr);
        ASSERT_EQ(chmod(folder, 0755), 0);
        fifo = std::string(folder) + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        in_fd = Fd(open(fifo.c_str(), O_RDWR | O_CLOEXEC)); // a writer, so that it stays open
        ASSERT_GE(in_fd.get(), 0);
        ASSERT_EQ(write(in_fd.get(), "  42 43\n", 8), 8);
    } else {
        in.emplace(lock == OthersLock::flock_on_the_pipe ? Source::pipe : Source::socket);
        in->send("  42 43\n");
    }
    const int input = in ? in->child_end() : in_fd.get();
    switch (lock) {
    case OthersLock::flock_on_the_pipe:
        ASSERT_EQ(flock(input, LOCK_EX), 0);
        break;
    case OthersLock::flock_on_a_fifo_of_another_user: {
        // Held by a child as nobody, on a description of its own.
        Fd ready_read, ready_write;
        make_pipe(ready_read, ready_write);
        holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            if (!become_nobody())
                _exit(1);
            const int own = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (own < 0 || flock(own, LOCK_EX) != 0)
                _exit(1);
            (void)!write(ready_write.get(), "!", 1);
            pause();
            _exit(0);
        }
        ready_write = Fd();
        wait_readable(ready_read.get(), "the holder of the lock to be ready");
        char byte = 0;
        ASSERT_EQ(read(ready_read.get(), &byte, 1), 1);
        break;
    }
    case OthersLock::record_lock_on_the_socket: {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(input, F_SETLK, &whole), 0);
        break;
    }
    }
    const Outcome got = run(on(input));
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.status, exited(0));
    if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        unlink(fifo.c_str());
        rmdir(folder);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, LockOfOthers,
    testing::Values(OthersLock::flock_on_the_pipe, OthersLock::flock_on_a_fifo_of_another_user,
        OthersLock::record_lock_on_the_socket),
    [](const auto& info) { return std::string(name(info.param)); });

} // namespace
