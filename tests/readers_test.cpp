// Readers that are not alone on their input: several readint started at
// once, readint of another user than the one who made the pipe, and a reader
// that is not readint taking bytes readint had looked at.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include <grp.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string taken_by_another = "readint: read error: input taken by another reader\n";

std::string source_name(const testing::TestParamInfo<Source>& info) { return name(info.param); }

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

// Someone holding the name of a pipe's turn: a listening socket bound to
// it, or one only bound, held by a child process as the given user until
// the test ends.
class TurnHolder {
public:
    TurnHolder(int pipe, bool listening, bool as_nobody)
    {
        struct stat about {};
        if (fstat(pipe, &about) != 0)
            throw std::runtime_error("fstat");
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const int length =
            std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "readint/pipe/%llx:%llx",
                static_cast<unsigned long long>(about.st_dev), static_cast<unsigned long long>(about.st_ino));
        const auto size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(length));
        Fd ready_read, ready_write;
        make_pipe(ready_read, ready_write);
        make_pipe(release_read_, release_write_);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            release_write_ = Fd(); // so that the test's closing it is seen
            ready_read = Fd();
            if (as_nobody &&
                (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                    setresuid(65534, 65534, 65534) != 0))
                _exit(1);
            const int turn = socket(AF_UNIX, SOCK_STREAM, 0);
            if (turn < 0 || bind(turn, reinterpret_cast<sockaddr*>(&name), size) != 0 ||
                (listening && listen(turn, 16) != 0))
                _exit(1);
            (void)!write(ready_write.get(), "!", 1);
            char byte = 0;
            (void)!read(release_read_.get(), &byte, 1); // until the test lets go
            _exit(0);
        }
        ready_write = Fd();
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

// Another user holding the name is never waited for, listening or not;
// readint of our own user is, until it lets go.
TEST(Turn, IsWaitedForOnlyFromOurOwnUser)
{
    if (!can_switch_user())
        GTEST_SKIP() << "switching to another user needs root";
    for (const bool listening : {true, false}) {
        Input in(Source::pipe);
        in.send("  42 43\n");
        const TurnHolder squatter(in.child_end(), listening, true);
        ASSERT_TRUE(squatter.held());
        const Outcome got = run(on(in.child_end()));
        EXPECT_EQ(got.out, transcript("42")) << (listening ? "listening" : "bound only");
        EXPECT_EQ(got.status, exited(0));
    }
    Input in(Source::pipe);
    in.send("  42 43\n");
    TurnHolder ours(in.child_end(), true, false);
    ASSERT_TRUE(ours.held());
    Child readint = start(on(in.child_end()));
    ASSERT_TRUE(asleep_in(readint.pid(), {"unix_stream"})) << "readint did not wait for its turn";
    ours.release();
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), " 43\n");
}

// Whether a system call, at its entry, takes bytes from standard input:
// a read, or a receive that does not peek.
bool takes_from_input(const __ptrace_syscall_info& call)
{
    const auto& [nr, args] = call.entry;
    if (args[0] != STDIN_FILENO)
        return false;
    return nr == SYS_read || (nr == SYS_recvfrom && (args[3] & MSG_PEEK) == 0);
}

// Runs readint traced, and just before it first takes from standard input
// what it looked at, takes `count` bytes of the input itself: a reader that
// is not readint and holds no lock.
std::optional<Outcome> run_robbed(Input& in, std::size_t count)
{
    Options options = on(in.child_end());
    options.traced = true;
    Child readint = start(options);
    const int pid = readint.pid();
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid || !WIFSTOPPED(raw)) // at its exec
        return std::nullopt;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return std::nullopt;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 || waitpid(pid, &raw, 0) != pid ||
            !WIFSTOPPED(raw))
            return std::nullopt;
        deliver = WSTOPSIG(raw) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(raw);
        __ptrace_syscall_info call{};
        if (deliver == 0 && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) > 0 &&
            call.op == PTRACE_SYSCALL_INFO_ENTRY && takes_from_input(call))
            break;
    }
    std::string stolen(count, '\0');
    if (read(in.child_end(), stolen.data(), count) != static_cast<ssize_t>(count))
        return std::nullopt;
    if (ptrace(PTRACE_DETACH, pid, nullptr, 0) != 0)
        return std::nullopt;
    return readint.wait();
}

class Robbed : public testing::TestWithParam<Source> {};

TEST_P(Robbed, SaysSoAndReportsNoNumber)
{
    if (emulated())
        GTEST_SKIP() << "the emulator does not let the test trace readint";
    Input in(GetParam());
    in.send("  12345 678\n");
    const std::optional<Outcome> got = run_robbed(in, 3);
    ASSERT_TRUE(got) << "could not trace readint to its take: " << std::strerror(errno);
    EXPECT_EQ(got->out, transcript("0"));
    EXPECT_EQ(got->err, taken_by_another);
    EXPECT_EQ(got->status, exited(1));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Robbed, testing::Values(Source::pipe, Source::socket, Source::tcp), source_name);

} // namespace
