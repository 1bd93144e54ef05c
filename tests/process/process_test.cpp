// The built program, run as a process on every kind of input: the exact
// bytes it writes, its exit status, and what it leaves for the next reader.

#include "cases.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace harness;

namespace {

using cases::Case;

// What the program writes and leaves for a case, derived from its row.
std::string shown(const Case& c) { return c.matched ? std::to_string(c.value) : "0"; }
std::string rest(const Case& c) { return std::string(c.input.substr(c.taken)); }

class EveryCase : public testing::TestWithParam<std::tuple<Case, Source>> {};

TEST_P(EveryCase, WritesExactBytesAndLeavesTheRest)
{
    const auto& [c, source] = GetParam();
    const Outcome got = run(source, c.input);
    EXPECT_EQ(got.out, transcript(shown(c)));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, rest(c));
}

INSTANTIATE_TEST_SUITE_P(Process, EveryCase,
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
    // Packets in records of 1000 bytes: a byte to each would measure the cost
    // of records, not of a long input.
    const std::string input = long_input();
    Input in(GetParam(), input,
        GetParam() == Source::packets ? std::vector<std::size_t>(input.size() / 1000, 1000)
                                      : std::vector<std::size_t>{});
    const Outcome got = run(on(in.child_end()));
    EXPECT_EQ(got.out, transcript("-2147483648"));
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), "x\nrest\n");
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

TEST_P(EverySource, GigabytesAreScannedNotStored)
{
    // 64 MiB of blank lines under an address space of 16 MiB.
    Options options;
    options.memory_limit = std::size_t{16} << 20;
    if (run(Source::file, "1", options).status != exited(0))
        GTEST_SKIP() << "this readint cannot start in 16 MiB of address space"
                        " (a sanitizer build or an emulator needs more)";
    std::string input(std::size_t{64} << 20, '\n');
    input += "-5 rest";
    // Packets in writes of 64 KiB, a record to each page, not one a byte;
    // the number a record of its own, so that the rest is one too.
    std::vector<std::size_t> pieces;
    if (GetParam() == Source::packets) {
        pieces.assign(input.size() / 65536, 65536);
        pieces.push_back(2);
    }
    Input in(GetParam(), input, pieces);
    options.in = in.child_end();
    const Outcome got = run(options);
    EXPECT_EQ(got.out, transcript("-5"));
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), " rest");
}

INSTANTIATE_TEST_SUITE_P(Process, EverySource, testing::ValuesIn(all_sources), source_name);

// Pipes and sockets: input that arrives over time. The test sends each piece
// only once readint has taken what came before and waits for more, which
// /proc shows.
class StreamSource : public testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        if (const char* why = lacks(Ability::proc))
            GTEST_SKIP() << why;
    }
};

TEST_P(StreamSource, NumberArrivingInPiecesIsOneNumber)
{
    Input in(GetParam());
    Child readint = start(on(in.child_end()));
    for (const char* piece : {"  -", "12", "3", "45"}) {
        ASSERT_TRUE(waiting(readint, Wait::for_input)) << "readint never waited for input";
        in.send(piece);
    }
    in.send("\nrest");
    in.end();
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("-12345"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), "\nrest");
}

// A stop and continue, as with Ctrl-Z and fg, interrupts a wait on a socket
// that has a receive timeout: whoever shares it may have set one.
TEST_P(StreamSource, StoppedAndContinuedWhileItWaitsGoesOn)
{
    Input in(GetParam());
    if (GetParam() == Source::socket || GetParam() == Source::tcp) {
        const timeval hour{3600, 0};
        ASSERT_EQ(setsockopt(in.child_end(), SOL_SOCKET, SO_RCVTIMEO, &hour, sizeof hour), 0);
    }
    Child readint = start(on(in.child_end()));
    in.send("  12");
    ASSERT_TRUE(waiting(readint, Wait::for_input)) << "readint never waited for input";
    stop(readint);
    resume(readint);
    in.send("3");
    in.send("\nrest");
    in.end();
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("123"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
}

INSTANTIATE_TEST_SUITE_P(Process, StreamSource,
    testing::Values(Source::pipe, Source::fifo, Source::packets, Source::socket, Source::tcp), source_name);

// Standard input set non-blocking by whoever shares it, and empty when
// readint starts. Under a descriptor limit of none, poll refuses even one
// descriptor; waiting must not need one. (A pipe needs two, for its copy.)
struct NonBlockingCase {
    Source source;
    bool no_descriptor_to_spare;
};

void PrintTo(const NonBlockingCase& c, std::ostream* out)
{
    *out << name(c.source) << (c.no_descriptor_to_spare ? " with no descriptor to spare" : "");
}

class NonBlocking : public testing::TestWithParam<NonBlockingCase> {};

TEST_P(NonBlocking, InputThatFillsLaterIsWaitedFor)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    Options options;
    if (GetParam().no_descriptor_to_spare) {
        if (const char* why = cannot_start_without_descriptors())
            GTEST_SKIP() << why;
        options.descriptor_limit = 0;
    }
    Input in(GetParam().source);
    ASSERT_EQ(fcntl(in.child_end(), F_SETFL, O_NONBLOCK), 0);
    options.in = in.child_end();
    Child readint = start(options);
    ASSERT_TRUE(waiting(readint, Wait::for_input)) << "readint never waited for input";
    in.send("7");
    in.send("\nrest"); // a record of its own, where writes are records
    in.end();
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("7"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    ASSERT_EQ(fcntl(in.child_end(), F_SETFL, 0), 0);
    EXPECT_EQ(in.rest(), "\nrest");
}

INSTANTIATE_TEST_SUITE_P(Process, NonBlocking,
    testing::Values(NonBlockingCase{Source::pipe, false}, NonBlockingCase{Source::packets, false},
        NonBlockingCase{Source::socket, false}, NonBlockingCase{Source::tcp, false},
        NonBlockingCase{Source::socket, true}, NonBlockingCase{Source::tcp, true}),
    [](const auto& info) {
        return std::string(name(info.param.source)) +
            (info.param.no_descriptor_to_spare ? "_no_descriptor_to_spare" : "");
    });

TEST(Process, PromptArrivesOnAPipeBeforeAnyInputIsSent)
{
    // A script that answers only once it has seen the prompt.
    Input in(Source::pipe);
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    Options options = on(in.child_end());
    options.out = out_write.get();
    Child readint = start(options);
    out_write = Fd();
    const std::string prompt = "Enter an integer:";
    ASSERT_EQ(read_until(out_read.get(), prompt), prompt);
    in.send("42\n");
    in.end();
    EXPECT_EQ(drain(out_read.get()), "n = 42\n");
    EXPECT_EQ(readint.wait().status, exited(0));
}

TEST(Process, TheNextCommandOfAScriptReadsTheRest)
{
    // The way scripts use it: one command after another on the same input.
    Options options;
    options.shell = "\"$@\"; echo; cat";
    const Outcome got = run(Source::pipe, "42\nrest\n", options);
    EXPECT_EQ(got.out, transcript("42") + "\n\nrest\n");
    EXPECT_EQ(got.status, exited(0));
}

// A terminal: readint talks to a pty whose other side the test holds.
class Terminal : public testing::TestWithParam<Case> {};

TEST_P(Terminal, PromptComesFirstThenTheReport)
{
    const Case& c = GetParam();
    Pty pty(Pty::Mode::line_no_echo);
    Options options = on(pty.terminal());
    options.out = pty.terminal();
    Child readint = start(options);
    pty.close_terminal();
    ASSERT_EQ(read_until(pty.master(), "Enter an integer:"), "Enter an integer:");
    // A terminal delivers lines: end the typed text with a line end, or
    // with the end-of-file character where the row is about the input ending.
    std::string typed(c.input);
    if (typed.empty())
        typed = "\x04";
    else if (typed.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
        typed += "\n\x04";
    else if (typed.back() != '\n')
        typed += '\n';
    ASSERT_EQ(write(pty.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(read_until(pty.master(), "\r\n"), "n = " + shown(c) + "\r\n");
    const Outcome got = readint.wait();
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
}

INSTANTIATE_TEST_SUITE_P(Process, Terminal, testing::ValuesIn(cases::table),
    [](const auto& info) { return std::string(info.param.label); });

// Text typed at a terminal all at once, before readint reads it. In
// canonical mode the rest of the line goes with the number, so that it
// never reaches the shell as a command; in raw mode (cfmakeraw) readint
// takes no further than the byte that ends the number, and the next
// readint of a script gets its own.
struct TypedCase {
    const char* label;
    Pty::Mode mode;
    bool two_in_a_row; // a script of two readint, one after the other
    const char* typed;
    std::vector<std::string> values;
    const char* left;
};

const TypedCase typed_cases[] = {
    {"canonical", Pty::Mode::line_no_echo, false, "42 rest\n7\n", {"42"}, "7\n"},
    {"canonical_two_in_a_row", Pty::Mode::line_no_echo, true, "1 2\n3\n4\n", {"1", "3"}, "4\n"},
    {"raw", Pty::Mode::raw, false, "42 rest\n7\n", {"42"}, "rest\n7\n"},
    {"raw_two_in_a_row", Pty::Mode::raw, true, "1\n2\n3", {"1", "2"}, "3"},
    {"raw_white_space_first", Pty::Mode::raw, false, "\r\n \t-17x9", {"-17"}, "9"},
};

void PrintTo(const TypedCase& c, std::ostream* out) { *out << c.label; }

class TypedAtOnce : public testing::TestWithParam<TypedCase> {};

TEST_P(TypedAtOnce, LeavesTheTerminalWhatItsModeSays)
{
    const TypedCase& c = GetParam();
    const Pty pty(c.mode);
    pty.type(c.typed);
    Options options = on(pty.terminal());
    if (c.two_in_a_row)
        options.shell = "\"$@\"; \"$@\"";
    const Outcome got = run(options);
    std::string reports;
    for (const std::string& value : c.values)
        reports += transcript(value);
    EXPECT_EQ(got.out, reports);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(pty.queued(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Process, TypedAtOnce, testing::ValuesIn(typed_cases),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
