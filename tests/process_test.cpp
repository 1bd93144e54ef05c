// The built program, run as a process: the exact bytes it writes, its exit
// status, and what it leaves of its input for the next reader.

#include "cases.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace harness;

namespace {

std::string source_name(const testing::TestParamInfo<Source>& info) { return name(info.param); }

// The lines readint writes on standard error for a failure.
std::string read_error(int error) { return "readint: read error: " + reason(error) + "\n"; }
std::string write_error(int error) { return "readint: write error: " + reason(error) + "\n"; }

using cases::Case;

// What the program writes and leaves for a case, derived from its row.
std::string shown(const Case& c) { return c.matched ? std::to_string(c.value) : "0"; }
std::string rest(const Case& c) { return std::string(c.input.substr(c.taken)); }

class Rows : public testing::TestWithParam<std::tuple<Case, Source>> {};

TEST_P(Rows, WritesExactBytesAndLeavesTheRest)
{
    const auto& [c, source] = GetParam();
    const Outcome got = run(source, c.input);
    EXPECT_EQ(got.out, transcript(shown(c)));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, rest(c));
}

INSTANTIATE_TEST_SUITE_P(Input, Rows,
    testing::Combine(testing::ValuesIn(cases::table), testing::ValuesIn(all_sources)), [](const auto& info) {
        return std::string(std::get<0>(info.param).label) + "_" + name(std::get<1>(info.param));
    });

class EverySource : public testing::TestWithParam<Source> {};

TEST_P(EverySource, ArgumentsAndEnvironmentChangeNothing)
{
    Options options;
    options.args = {"--help", "-x", "", "17"};
    options.env = {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "POSIXLY_CORRECT=1"};
    const Outcome got = run(GetParam(), "-1234567\n", options);
    EXPECT_EQ(got.out, transcript("-1234567"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
}

// More than any one read, so the scan crosses many blocks.
std::string long_input()
{
    std::string input;
    for (int i = 0; i < 50'000; ++i)
        input += " \t\n\r\n\v\f\n";
    return input + "-" + std::string(300'000, '0') + "2147483648" + std::string(70'000, '9') + "x\nrest\n";
}

TEST_P(EverySource, LongInputIsScannedToTheNumber)
{
    const Outcome got = run(GetParam(), long_input());
    EXPECT_EQ(got.out, transcript("-2147483648"));
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, "x\nrest\n");
}

TEST_P(EverySource, RunsOnASmallStack)
{
    // Nothing large lives on the stack. The environment is kept small, since
    // the arguments and the environment must fit in the stack too.
    Options options;
    options.stack_limit = 64 * 1024;
    options.env = {"PATH=/usr/bin:/bin"};
    const Outcome got = run(GetParam(), "  -42\nrest", options);
    EXPECT_EQ(got.out, transcript("-42"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, "\nrest");
}

TEST_P(EverySource, ClosedStandardOutputIsAWriteError)
{
    // Standard output is closed when the program starts: nothing of its own
    // may take descriptor 1, and the input is still left as it should be.
    Input in(GetParam(), "42\nrest\n");
    Fd err_read, err_write;
    make_pipe(err_read, err_write);
    const int pid = spawn({in.child_end(), -1, err_write.get()});
    err_write = Fd();
    EXPECT_EQ(drain(err_read.get()), write_error(EBADF));
    EXPECT_EQ(wait_for(pid), exited(1));
    EXPECT_EQ(in.rest(), "\nrest\n");
}

// Pipes and sockets: input that arrives over time.
class StreamSource : public testing::TestWithParam<Source> {};

TEST_P(StreamSource, NumberArrivingInPiecesIsOneNumber)
{
    const std::string input = "  -12345\nrest";
    Input in(GetParam(), input, {3, 2, 1, 2});
    const Outcome got = run_on(in.child_end());
    EXPECT_EQ(got.out, transcript("-12345"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), "\nrest");
}

TEST_P(StreamSource, NonBlockingInputThatFillsLaterIsWaitedFor)
{
    Input in(GetParam(), "7\nrest", {0, 1});
    ASSERT_EQ(fcntl(in.child_end(), F_SETFL, O_NONBLOCK), 0);
    const Outcome got = run_on(in.child_end());
    EXPECT_EQ(got.out, transcript("7"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    ASSERT_EQ(fcntl(in.child_end(), F_SETFL, 0), 0);
    EXPECT_EQ(in.rest(), "\nrest");
}

// Several readint started at once on one input, as a script that runs them
// in the background might: each takes a number of its own, never one another
// has taken, and what none of them took stays.
TEST_P(StreamSource, ReadersStartedTogetherEachTakeTheirOwnNumber)
{
    constexpr int readers = 6;
    for (int round = 0; round < 30; ++round) {
        Input in(GetParam(), "1 2 3 4 5 6\n");
        Fd gate_read, gate_write;
        make_pipe(gate_read, gate_write);
        Options options;
        options.start_gate = gate_read.get();
        Fd out_read[readers];
        int pids[readers];
        for (int i = 0; i < readers; ++i) {
            Fd out_write;
            make_pipe(out_read[i], out_write);
            pids[i] = spawn({in.child_end(), out_write.get(), STDERR_FILENO}, options);
        }
        const std::string go(readers, '!');
        ASSERT_EQ(write(gate_write.get(), go.data(), go.size()), readers);
        std::vector<std::string> reports;
        for (int i = 0; i < readers; ++i) {
            reports.push_back(drain(out_read[i].get()));
            EXPECT_EQ(wait_for(pids[i]), exited(0));
        }
        std::sort(reports.begin(), reports.end());
        const std::vector<std::string> expected = {transcript("1"), transcript("2"), transcript("3"),
            transcript("4"), transcript("5"), transcript("6")};
        ASSERT_EQ(reports, expected) << "in round " << round;
        ASSERT_EQ(in.rest(), "\n") << "in round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Input, EverySource, testing::ValuesIn(all_sources), source_name);
INSTANTIATE_TEST_SUITE_P(Input, StreamSource,
    testing::Values(Source::pipe, Source::packets, Source::socket, Source::tcp), source_name);

TEST(Records, ANumberOverSeveralRecordsIsOneNumber)
{
    // A read that takes part of a record loses the rest of it, by the
    // kernel's rule for records: the line end goes with the 3.
    Input in(Source::packets, "123\n", {1, 1, 2});
    const Outcome got = run_on(in.child_end());
    EXPECT_EQ(got.out, transcript("123"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), "");
}

TEST(Pipe, ALongInputLeavesThePipeItsCapacity)
{
    // readint widens a pipe that arrives full, and gives the size back.
    Input in(Source::pipe, long_input());
    const int before = fcntl(in.child_end(), F_GETPIPE_SZ);
    const Outcome got = run_on(in.child_end());
    EXPECT_EQ(got.out, transcript("-2147483648"));
    EXPECT_EQ(fcntl(in.child_end(), F_GETPIPE_SZ), before);
    EXPECT_EQ(in.rest(), "x\nrest\n");
}

TEST(DirectIo, AFileOpenForDirectIoIsReadLikeAnyOther)
{
    // Direct I/O wants aligned memory, and reads at aligned offsets only: the
    // second run starts where the first left the offset, just after the 42.
    char path[] = "/tmp/readint-direct-XXXXXX";
    const Fd file(mkostemp(path, O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(write(file.get(), "42 -43\nrest\n", 13), 13);
    const Fd direct(open(path, O_RDONLY | O_DIRECT | O_CLOEXEC));
    unlink(path);
    if (direct.get() < 0)
        GTEST_SKIP() << "no direct I/O on /tmp: " << std::strerror(errno);
    for (const char* shown : {"42", "-43"}) {
        const Outcome got = run_on(direct.get());
        EXPECT_EQ(got.out, transcript(shown));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, exited(0));
    }
    EXPECT_EQ(lseek(direct.get(), 0, SEEK_CUR), 6);
}

// Runs readint with the given standard input and standard output, captures
// standard error and returns it with the status: for the failures of output.
std::pair<std::string, Status> run_with(int in, int out, const Options& options = {})
{
    Fd err_read, err_write;
    make_pipe(err_read, err_write);
    const int pid = spawn({in, out, err_write.get()}, options);
    err_write = Fd();
    std::string err = drain(err_read.get());
    return {err, wait_for(pid)};
}

Fd open_or_die(const char* path, int flags)
{
    Fd fd(open(path, flags | O_CLOEXEC));
    if (fd.get() < 0)
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return fd;
}

TEST(WriteError, FullDevice)
{
    Input in(Source::file, "42\n");
    const Fd full = open_or_die("/dev/full", O_WRONLY);
    const auto [err, status] = run_with(in.child_end(), full.get());
    EXPECT_EQ(err, write_error(ENOSPC));
    EXPECT_EQ(status, exited(1));
}

TEST(WriteError, BrokenPipeWithSigpipeIgnored)
{
    Input in(Source::file, "42\n");
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    out_read = Fd();
    Options options;
    options.ignore_sigpipe = true;
    const auto [err, status] = run_with(in.child_end(), out_write.get(), options);
    EXPECT_EQ(err, write_error(EPIPE));
    EXPECT_EQ(status, exited(1));
}

TEST(WriteError, BrokenPipeKillsWithSigpipeByDefault)
{
    Input in(Source::file, "42\n");
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    out_read = Fd();
    const auto [err, status] = run_with(in.child_end(), out_write.get());
    EXPECT_EQ(err, "");
    EXPECT_EQ(status, killed(SIGPIPE));
}

TEST(Output, NonBlockingOutputThatIsFullIsWaitedFor)
{
    // Standard output is a pipe set non-blocking and already full when the
    // prompt is written; its reader empties it only later.
    Input in(Source::file, "42\n");
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    ASSERT_EQ(fcntl(out_write.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, '.');
    std::string filler;
    while (write(out_write.get(), block.data(), block.size()) > 0)
        filler += block;
    ASSERT_EQ(errno, EAGAIN);
    Fd err_read, err_write;
    make_pipe(err_read, err_write);
    const int pid = spawn({in.child_end(), out_write.get(), err_write.get()});
    out_write = Fd();
    err_write = Fd();
    usleep(100'000); // time to meet the full pipe
    EXPECT_EQ(drain(out_read.get()), filler + transcript("42"));
    EXPECT_EQ(drain(err_read.get()), "");
    EXPECT_EQ(wait_for(pid), exited(0));
}

TEST(BothFail, AReadErrorAndAWriteErrorAreTwoLines)
{
    const Fd directory = open_or_die("/", O_RDONLY | O_DIRECTORY);
    const Fd full = open_or_die("/dev/full", O_WRONLY);
    const auto [err, status] = run_with(directory.get(), full.get());
    EXPECT_EQ(err, read_error(EISDIR) + write_error(ENOSPC));
    EXPECT_EQ(status, exited(1));
}

struct BadInput {
    const char* label;
    int (*open_input)(); // returns the descriptor for standard input, or -1 for none
    int error;           // what reading it fails with
};

const BadInput bad_inputs[] = {
    {"closed", [] { return -1; }, EBADF},
    {"directory", [] { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, EISDIR},
    {"write_only_device", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }, EBADF},
    {"write_only_regular_file",
        [] {
            char path[] = "/tmp/readint-wronly-XXXXXX";
            const int fd = mkostemp(path, O_CLOEXEC);
            const int write_only = open(path, O_WRONLY | O_CLOEXEC);
            unlink(path);
            close(fd);
            return write_only;
        },
        EBADF},
    {"write_end_of_pipe",
        [] {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                return -1;
            close(ends[0]);
            return ends[1];
        },
        EBADF},
    {"hung_up_terminal", // a pty master whose terminal side is gone reads EIO
        [] {
            int master = -1, terminal = -1;
            if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0)
                return -1;
            close(terminal);
            fcntl(master, F_SETFD, FD_CLOEXEC);
            return master;
        },
        EIO},
};

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.label; }

class ReadError : public testing::TestWithParam<BadInput> {};

TEST_P(ReadError, ReportsZeroThenTheError)
{
    const Fd in(GetParam().open_input());
    const Outcome got = run_on(in.get());
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, read_error(GetParam().error));
    EXPECT_EQ(got.status, exited(1));
}

INSTANTIATE_TEST_SUITE_P(Input, ReadError, testing::ValuesIn(bad_inputs),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MidNumber, ReadErrorKeepsTheDigitsTaken)
{
    // A pty master reads what its terminal side wrote, then EIO once that
    // side has closed: the digits come first, the failure after them.
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    const Fd in(master);
    termios mode{};
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
    ASSERT_EQ(write(terminal, "-12", 3), 3);
    close(terminal);
    ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
    const Outcome got = run_on(in.get());
    EXPECT_EQ(got.out, transcript("-12"));
    EXPECT_EQ(got.err, read_error(EIO));
    EXPECT_EQ(got.status, exited(1));
}

TEST(Pipe, WithoutRoomForAPrivatePipeIsAReadErrorThatTakesNothing)
{
    // With no room for a pipe's two descriptors, a pipe cannot be looked at
    // without taking from it: better to fail than to take the byte after the
    // number. (One spare descriptor lets a dynamic build load the C library.)
    Input in(Source::pipe, "  42\nrest\n");
    Options options;
    options.descriptor_limit = 4;
    const Outcome got = run_on(in.child_end(), options);
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, read_error(EMFILE));
    EXPECT_EQ(got.status, exited(1));
    EXPECT_EQ(in.rest(), "  42\nrest\n");
}

TEST(Pipe, PromptArrivesBeforeAnyInputIsSent)
{
    // A script that answers only once it has seen the prompt.
    Fd in_read, in_write, out_read, out_write;
    make_pipe(in_read, in_write);
    make_pipe(out_read, out_write);
    const int pid = spawn({in_read.get(), out_write.get(), STDERR_FILENO});
    in_read = Fd();
    out_write = Fd();
    const std::string prompt = "Enter an integer:";
    ASSERT_EQ(read_until(out_read.get(), prompt), prompt);
    ASSERT_EQ(write(in_write.get(), "42\n", 3), 3);
    in_write = Fd();
    EXPECT_EQ(drain(out_read.get()), "n = 42\n");
    EXPECT_EQ(wait_for(pid), exited(0));
}

TEST(CharacterDevice, EmptyDeviceIsNoNumberAndNoError)
{
    const Fd null = open_or_die("/dev/null", O_RDONLY);
    const Outcome got = run_on(null.get());
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
}

TEST(Shell, NextCommandReadsTheRest)
{
    // The way scripts use it: one command after another on the same input.
    Input in(Source::pipe, "42\nrest\n");
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in.child_end(), 0);
        dup2(out_write.get(), 1);
        std::vector<std::string> command{"/bin/sh", "-c", "\"$@\"; echo; cat", "sh"};
        command.insert(command.end(), readint_command().begin(), readint_command().end());
        std::vector<char*> argv;
        for (auto& arg : command)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    out_write = Fd();
    EXPECT_EQ(drain(out_read.get()), transcript("42") + "\n\nrest\n");
    EXPECT_EQ(wait_for(pid), exited(0));
}

// A terminal: the program talks to a pty whose other side the test holds.
class Terminal : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        int terminal = -1;
        ASSERT_EQ(openpty(&master_, &terminal, nullptr, nullptr, nullptr), 0);
        termios mode{};
        ASSERT_EQ(tcgetattr(terminal, &mode), 0);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO); // so the screen holds only the program's output
        ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        pid_ = spawn({terminal, terminal, STDERR_FILENO});
        close(terminal);
    }

    void TearDown() override
    {
        if (master_ >= 0)
            close(master_);
    }

    int master_ = -1;
    int pid_ = -1;
};

TEST_P(Terminal, PromptComesFirstThenTheReport)
{
    const Case& c = GetParam();
    ASSERT_EQ(read_until(master_, "Enter an integer:"), "Enter an integer:");
    // A terminal delivers lines: end the typed text with a line end, or
    // with the end-of-file character where the row is about the input ending.
    std::string typed(c.input);
    if (typed.empty())
        typed = "\x04";
    else if (typed.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
        typed += "\n\x04";
    else if (typed.back() != '\n')
        typed += '\n';
    ASSERT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(read_until(master_, "\r\n"), "n = " + shown(c) + "\r\n");
    EXPECT_EQ(wait_for(pid_), exited(0));
}

INSTANTIATE_TEST_SUITE_P(Input, Terminal, testing::ValuesIn(cases::table),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
