// Standard output and standard error: what readint does when they cannot be
// written, are closed, or are full for a while.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

using namespace harness;

namespace {

// What standard output is.
enum class Out {
    pipe,      // a pipe the test reads: the prompt and the report go out
    full,      // /dev/full: the prompt fails
    closed,    // closed: the prompt fails
    no_reader, // a pipe whose reader has gone: the prompt fails
};

struct OutputCase {
    const char* label;
    Out out;
    bool ignore_sigpipe;
    bool err_closed;
    // What follows, for "42\nrest\n" on standard input.
    Status status;
    bool reported; // the prompt and report went out, and the number was taken
    int error;     // the errno of the write error line, 0 for none (or nowhere to write it)
};

const OutputCase output_cases[] = {
    {"pipe", Out::pipe, false, false, exited(0), true, 0},
    {"pipe_stderr_closed", Out::pipe, false, true, exited(0), true, 0},
    {"full", Out::full, false, false, exited(1), false, ENOSPC},
    {"full_sigpipe_ignored", Out::full, true, false, exited(1), false, ENOSPC},
    {"full_stderr_closed", Out::full, false, true, exited(1), false, 0},
    {"closed", Out::closed, false, false, exited(1), false, EBADF},
    {"closed_sigpipe_ignored", Out::closed, true, false, exited(1), false, EBADF},
    {"both_closed", Out::closed, false, true, exited(1), false, 0},
    {"no_reader", Out::no_reader, false, false, killed(SIGPIPE), false, 0},
    {"no_reader_sigpipe_ignored", Out::no_reader, true, false, exited(1), false, EPIPE},
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.label; }

// Standard output as the case has it, with the run's options to match.
struct Stdout {
    Fd fd;
    Fd reader; // of the pipe, where the test reads it

    explicit Stdout(Out out)
    {
        switch (out) {
        case Out::pipe:
            make_pipe(reader, fd);
            break;
        case Out::full:
            fd = open_or_fail("/dev/full", O_WRONLY);
            break;
        case Out::closed:
            break;
        case Out::no_reader: {
            Fd gone;
            make_pipe(gone, fd);
            break;
        }
        }
    }
};

Options options_for(const OutputCase& c, const Stdout& out, int in)
{
    Options run;
    run.in = in;
    run.out = out.fd.get() < 0 ? closed : out.fd.get();
    run.err = c.err_closed ? closed : captured;
    run.ignore_sigpipe = c.ignore_sigpipe;
    return run;
}

class EachStandardOutput : public testing::TestWithParam<std::tuple<Source, OutputCase>> {};

// A prompt nobody gets asks for nothing: readint ends at once and leaves the
// whole input; where the prompt goes out, it reads and reports as ever.
TEST_P(EachStandardOutput, ReadsOnlyWhereThePromptWentOut)
{
    const auto& [source, c] = GetParam();
    Input in(source, "42\nrest\n");
    Stdout out(c.out);
    Child readint = start(options_for(c, out, in.child_end()));
    out.fd = Fd();
    const Outcome got = readint.wait();
    if (c.out == Out::pipe) {
        EXPECT_EQ(drain(out.reader.get()), transcript("42"));
    }
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.error == 0 ? "" : write_error(c.error));
    EXPECT_EQ(in.rest(), c.reported ? "\nrest\n" : "42\nrest\n");
}

INSTANTIATE_TEST_SUITE_P(Output, EachStandardOutput,
    testing::Combine(testing::ValuesIn(all_sources), testing::ValuesIn(output_cases)), [](const auto& info) {
        return std::string(name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).label;
    });

class FailedPrompt : public testing::TestWithParam<OutputCase> {};

TEST_P(FailedPrompt, DoesNotWaitForInput)
{
    // An empty pipe whose writer stays: reading it would wait for ever.
    Input in(Source::pipe);
    Stdout out(GetParam().out);
    const Outcome got = run(options_for(GetParam(), out, in.child_end()));
    EXPECT_EQ(got.status, GetParam().status);
    EXPECT_EQ(got.err, GetParam().error == 0 ? "" : write_error(GetParam().error));
}

std::vector<OutputCase> failing_prompts()
{
    std::vector<OutputCase> failing;
    for (const OutputCase& c : output_cases)
        if (!c.reported)
            failing.push_back(c);
    return failing;
}

INSTANTIATE_TEST_SUITE_P(Output, FailedPrompt, testing::ValuesIn(failing_prompts()),
    [](const auto& info) { return std::string(info.param.label); });

// A report that fails after the prompt went out: standard output is a file
// that takes `room` bytes. Where that ends inside the report, the write is
// short, and readint goes on to write the rest, which fails. The number has
// been taken.
struct ReportCase {
    const char* label;
    rlim_t room;
    const char* written;
};

const ReportCase report_cases[] = {
    {"room_for_the_prompt", 17, "Enter an integer:"},
    {"room_for_part_of_the_report", 20, "Enter an integer:n ="},
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.label; }

class ReportToAFullFile : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportToAFullFile, FailsAfterThePromptWentOut)
{
    Input out(Source::file, "");
    Options options;
    options.out = out.child_end();
    options.file_size_limit = GetParam().room;
    const Outcome got = run(Source::pipe, "42\nrest\n", options);
    EXPECT_EQ(got.status, exited(1));
    EXPECT_EQ(got.err, write_error(EFBIG));
    EXPECT_EQ(got.rest, "\nrest\n");
    ASSERT_EQ(lseek(out.child_end(), 0, SEEK_SET), 0);
    EXPECT_EQ(out.rest(), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Output, ReportToAFullFile, testing::ValuesIn(report_cases),
    [](const auto& info) { return std::string(info.param.label); });

// Some files say that a write failed only when they are closed (NFS, a quota
// on a network file system), which no test can make of a file on demand: a
// filter fails the close instead.
TEST(Output, AFailedCloseIsAWriteError)
{
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    Options options;
    options.out = out_write.get();
    options.failing = FailingCall{SYS_close, STDOUT_FILENO, EIO};
    const Outcome got = run(Source::pipe, "42\nrest\n", options);
    out_write = Fd();
    EXPECT_EQ(drain(out_read.get()), transcript("42"));
    EXPECT_EQ(got.err, write_error(EIO));
    EXPECT_EQ(got.status, exited(1));
    EXPECT_EQ(got.rest, "\nrest\n");
}

TEST(Output, AReadErrorAndAWriteErrorAreTwoLines)
{
    const Fd directory = open_or_fail("/", O_RDONLY | O_DIRECTORY);
    Input out(Source::file, "");
    Options options;
    options.in = directory.get();
    options.out = out.child_end();
    options.file_size_limit = 17;
    const Outcome got = run(options);
    EXPECT_EQ(got.err, read_error(EISDIR) + write_error(EFBIG));
    EXPECT_EQ(got.status, exited(1));
}

// Standard output a pipe set non-blocking and already full when the prompt
// is written; the test empties it only once readint is seen waiting. With no
// descriptor to spare, readint cannot poll, and waits all the same.
class FullOutput : public testing::TestWithParam<bool> {};

TEST_P(FullOutput, IsWaitedFor)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    const bool no_descriptors = GetParam();
    Options options;
    if (no_descriptors) {
        if (const char* why = cannot_start_without_descriptors())
            GTEST_SKIP() << why;
        options.descriptor_limit = 0;
    }
    Input in(Source::file, "42\n");
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    ASSERT_EQ(fcntl(out_write.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, '.');
    std::string filler;
    while (write(out_write.get(), block.data(), block.size()) > 0)
        filler += block;
    ASSERT_EQ(errno, EAGAIN);
    options.in = in.child_end();
    options.out = out_write.get();
    Child readint = start(options);
    out_write = Fd();
    ASSERT_TRUE(waiting(readint, Wait::for_output)) << "readint never waited for its output";
    EXPECT_EQ(drain(out_read.get()), filler + transcript("42"));
    const Outcome got = readint.wait();
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
}

// Standard output a socket that is full, with a send timeout that whoever
// shares it set: a stop and continue while readint waits to write, as with
// Ctrl-Z and fg, interrupts the write, which readint makes again.
TEST(Output, AFullSocketStoppedAndContinuedWhileItWaitsGoesOn)
{
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Fd ours(ends[0]);
    Fd its(ends[1]);
    const timeval hour{3600, 0};
    const int small = 4096;
    ASSERT_EQ(setsockopt(its.get(), SOL_SOCKET, SO_SNDTIMEO, &hour, sizeof hour), 0);
    ASSERT_EQ(setsockopt(its.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(fcntl(its.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string block(1024, '.');
    std::string filler;
    for (ssize_t put = 0; (put = write(its.get(), block.data(), block.size())) > 0;)
        filler.append(block, 0, static_cast<std::size_t>(put));
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(its.get(), F_SETFL, 0), 0);
    Input in(Source::file, "42\n");
    Options options = on(in.child_end());
    options.out = its.get();
    Child readint = start(options);
    its = Fd();
    ASSERT_TRUE(waiting(readint, Wait::to_send)) << "readint never waited to write";
    stop(readint);
    resume(readint);
    EXPECT_EQ(drain(ours.get()), filler + transcript("42"));
    const Outcome got = readint.wait();
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
}

INSTANTIATE_TEST_SUITE_P(Output, FullOutput, testing::Bool(),
    [](const auto& info) { return info.param ? "no_descriptor_to_spare" : "descriptors_to_spare"; });

} // namespace
