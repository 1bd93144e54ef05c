// Standard input of every kind readint meets: records, a pipe it widens,
// direct I/O on files and devices, descriptors that fail, and limits.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;

namespace {

// Where every write is a record, a number may span records. A read that
// takes part of a record loses the rest of it, by the kernel's rule; a pipe
// is never read but through a private copy, and loses nothing.
struct RecordCase {
    const char* label;
    Source source;
    std::vector<std::size_t> records; // of "123 4\nrest"
    const char* rest;
};

// A socket's records are read to see where the number ends: the record that
// holds the byte after it is lost.
const RecordCase record_cases[] = {
    {"packets", Source::packets, {1, 1, 3, 5}, " 4\nrest"},
    {"seqpacket", Source::seqpacket, {1, 1, 3, 5}, "\nrest"},
    {"datagram", Source::datagram, {1, 1, 3, 5}, "\nrest"},
    {"packets_number_ends_with_a_record", Source::packets, {3, 7}, " 4\nrest"},
    {"seqpacket_number_ends_with_a_record", Source::seqpacket, {3, 7}, ""},
    {"datagram_number_ends_with_a_record", Source::datagram, {3, 7}, ""},
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.label; }

class Records : public testing::TestWithParam<RecordCase> {};

TEST_P(Records, ANumberOverSeveralRecordsIsOneNumber)
{
    Input in(GetParam().source, "123 4\nrest", GetParam().records);
    const Outcome got = run(on(in.child_end()));
    EXPECT_EQ(got.out, transcript("123"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(in.rest(), GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(Input, Records, testing::ValuesIn(record_cases),
    [](const auto& info) { return std::string(info.param.label); });

// A pipe that arrives full with no end of the number in it is widened, and
// its capacity given back at the end, unless the pipe then holds more than
// the old capacity: more bytes, or in packet mode more records than it has
// pages.
struct CapacityCase {
    const char* label;
    Source source;
    bool wide_already;       // widened by someone else before readint starts
    std::size_t rest_writes; // after the number
    std::size_t rest_write_size;
    bool given_back;
};

constexpr std::size_t old_capacity = 65536;

const CapacityCase capacity_cases[] = {
    {"short_rest", Source::pipe, false, 1, 10, true},
    {"rest_larger_than_the_old_capacity", Source::pipe, false, 1, 3 * old_capacity, false},
    {"few_records", Source::packets, false, 4, 10, true},
    {"more_records_than_old_pages", Source::packets, false, 100, 1, false},
    {"widened_by_someone_else", Source::pipe, true, 1, 10, false},
};

void PrintTo(const CapacityCase& c, std::ostream* out) { *out << c.label; }

class PipeCapacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(PipeCapacity, IsGivenBackUnlessThePipeHoldsMore)
{
    const CapacityCase& c = GetParam();
    if (const char* why = lacks(Ability::proc))
        GTEST_SKIP() << why;
    Input in(c.source);
    const int before = fcntl(in.child_end(), F_GETPIPE_SZ);
    // A user whose pipes hold more pages than fs.pipe-user-pages-soft gets
    // new pipes of two pages, and may not widen them.
    if (before > 0 && before < static_cast<int>(old_capacity))
        GTEST_SKIP() << "this user's pipes hold too many pages: a new one has " << before << " bytes";
    ASSERT_EQ(before, static_cast<int>(old_capacity));
    if (c.wide_already) {
        ASSERT_GT(fcntl(in.child_end(), F_SETPIPE_SZ, 16 * old_capacity), 0);
    }
    Child readint = start(on(in.child_end()));
    in.send(std::string(old_capacity, ' ')); // a full pipe and no number yet
    ASSERT_TRUE(waiting(readint, Wait::for_input));
    // The number and all the rest are in the pipe before readint looks again.
    stop(readint);
    in.send("42");
    std::string rest;
    for (std::size_t i = 0; i < c.rest_writes; ++i) {
        const std::string piece = "\n" + std::string(c.rest_write_size - 1, 'r');
        in.send(piece);
        rest += piece;
    }
    resume(readint);
    const Outcome got = readint.wait();
    EXPECT_EQ(got.out, transcript("42"));
    EXPECT_EQ(got.status, exited(0));
    const int after = fcntl(in.child_end(), F_GETPIPE_SZ);
    if (c.given_back) {
        EXPECT_EQ(after, before);
    } else {
        EXPECT_GT(after, before);
    }
    EXPECT_EQ(in.rest(), rest);
}

INSTANTIATE_TEST_SUITE_P(Input, PipeCapacity, testing::ValuesIn(capacity_cases),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Input, AFileOpenForDirectIoIsReadLikeAnyOther)
{
    // Direct I/O wants aligned memory, and reads at aligned offsets only: the
    // second run starts where the first left the offset, just after the 42.
    // The file goes once both are open, whatever happens next.
    char path[] = "/tmp/readint-test-direct-XXXXXX";
    const Fd file(mkostemp(path, O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    const Fd direct(open(path, O_RDONLY | O_DIRECT | O_CLOEXEC));
    const int error = errno;
    unlink(path);
    if (direct.get() < 0)
        GTEST_SKIP() << "no direct I/O on /tmp: " << std::strerror(error);
    ASSERT_EQ(write(file.get(), "42 -43\nrest\n", 13), 13);
    for (const char* shown : {"42", "-43"}) {
        const Outcome got = run(on(direct.get()));
        EXPECT_EQ(got.out, transcript(shown));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, exited(0));
    }
    EXPECT_EQ(lseek(direct.get(), 0, SEEK_CUR), 6);
}

// A loop device over a file of blanks with two numbers in it, the first
// across a 64 KiB boundary, with the given logical block size.
class LoopDevice {
public:
    static constexpr off_t first = off_t{3} * 65536 - 2; // "4711"
    static constexpr off_t second = first + 4 + 70000;   // "-5"
    static constexpr off_t size = off_t{8} * 65536;

    explicit LoopDevice(unsigned block_size)
    {
        const Fd backing = scratch_file("loop");
        std::string blanks(static_cast<std::size_t>(size), ' ');
        blanks.replace(static_cast<std::size_t>(first), 4, "4711");
        blanks.replace(static_cast<std::size_t>(second), 2, "-5");
        if (backing.get() < 0 || write(backing.get(), blanks.data(), blanks.size()) != size)
            loop_.why_not = std::string("backing file: ") + std::strerror(errno);
        else
            loop_ = attach_loop(backing.get(), block_size);
    }

    // Empty once the device is there.
    const std::string& why_not() const { return loop_.why_not; }
    // A kernel's loop devices may take no blocks larger than a page.
    bool block_size_refused() const { return loop_.error == EINVAL; }

    const std::string& name() const { return loop_.name; }

private:
    AttachedLoop loop_; // held open, so that the device stays until the test ends
};

class BlockDevice : public testing::TestWithParam<std::tuple<unsigned, off_t, bool>> {};

// A block device is read ahead and the offset set back; opened for direct
// I/O, at the device's own alignment. From offsets on and around its block
// boundaries, the offset is left just after each number.
TEST_P(BlockDevice, LeavesTheOffsetJustAfterTheNumber)
{
    const auto [block_size, start, direct] = GetParam();
    if (const char* why = lacks(Ability::loop_devices))
        GTEST_SKIP() << why;
    const LoopDevice loop(block_size);
    if (loop.block_size_refused())
        GTEST_SKIP() << loop.why_not();
    ASSERT_EQ(loop.why_not(), "");
    const Fd device(open(loop.name().c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0)));
    ASSERT_GE(device.get(), 0) << std::strerror(errno);
    ASSERT_EQ(lseek(device.get(), start, SEEK_SET), start);
    for (const auto& [shown, after] :
        {std::pair{"4711", LoopDevice::first + 4}, {"-5", LoopDevice::second + 2}}) {
        const Outcome got = run(on(device.get()));
        EXPECT_EQ(got.out, transcript(shown));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, exited(0));
        EXPECT_EQ(lseek(device.get(), 0, SEEK_CUR), after);
    }
}

INSTANTIATE_TEST_SUITE_P(Input, BlockDevice,
    testing::Combine(testing::Values(512U, 4096U, 8192U, 16384U, 65536U),
        testing::Values(off_t{0}, off_t{1}, off_t{511}, off_t{4096}, off_t{4097}, off_t{12288}, off_t{65537}),
        testing::Bool()),
    [](const auto& info) {
        return std::to_string(std::get<0>(info.param)) + "_byte_blocks_from_" +
            std::to_string(std::get<1>(info.param)) + (std::get<2>(info.param) ? "_direct" : "");
    });

TEST(Input, ALargeFileIsReadPastFourGibibytes)
{
    // A sparse file of 5 GiB, with a number at its start and past 4 GiB.
    const Fd file = scratch_file("large");
    constexpr off_t far = (off_t{9} << 29) + 3; // 4.5 GiB and a little
    ASSERT_EQ(pwrite(file.get(), " 7 x", 4, 0), 4);
    ASSERT_EQ(pwrite(file.get(), "  -8 y", 6, far), 6);
    ASSERT_EQ(ftruncate(file.get(), off_t{5} << 30), 0);
    for (const auto& [from, shown, after] : {std::tuple{off_t{0}, "7", off_t{2}}, {far, "-8", far + 4}}) {
        ASSERT_EQ(lseek(file.get(), from, SEEK_SET), from);
        const Outcome got = run(on(file.get()));
        EXPECT_EQ(got.out, transcript(shown));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, exited(0));
        EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), after);
    }
}

// A peek offset (SO_PEEK_OFF) that whoever shares a stream socket set: every
// peek moves it on, so readint looks from the front, and leaves it as its
// takes alone would have moved it: back by the bytes taken, to the front at
// most.
struct PeekOffsetCase {
    const char* label;
    Source source;
    int offset;
    int left; // once readint has taken "  12345" of "  12345 678\n"
};

const PeekOffsetCase peek_offset_cases[] = {
    {"socket_at_the_front", Source::socket, 0, 0},
    {"socket_within_the_number", Source::socket, 2, 0},
    {"socket_past_the_number", Source::socket, 10, 3},
    {"tcp_at_the_front", Source::tcp, 0, 0},
    {"tcp_within_the_number", Source::tcp, 2, 0},
    {"tcp_past_the_number", Source::tcp, 10, 3},
};

void PrintTo(const PeekOffsetCase& c, std::ostream* out) { *out << c.label; }

class PeekOffset : public testing::TestWithParam<PeekOffsetCase> {};

TEST_P(PeekOffset, IsLeftAsTheTakesMoveIt)
{
    const PeekOffsetCase& c = GetParam();
    if (emulated())
        GTEST_SKIP() << "qemu-user shows readint no SO_PEEK_OFF";
    Input in(c.source);
    if (setsockopt(in.child_end(), SOL_SOCKET, SO_PEEK_OFF, &c.offset, sizeof c.offset) != 0)
        GTEST_SKIP() << "no SO_PEEK_OFF on " << name(c.source) << ": " << std::strerror(errno);
    in.send("  12345 678\n");
    EXPECT_EQ(run(on(in.child_end())).out, transcript("12345"));
    int left = -1;
    socklen_t size = sizeof left;
    ASSERT_EQ(getsockopt(in.child_end(), SOL_SOCKET, SO_PEEK_OFF, &left, &size), 0);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(run(on(in.child_end())).out, transcript("678"));
}

INSTANTIATE_TEST_SUITE_P(Input, PeekOffset, testing::ValuesIn(peek_offset_cases),
    [](const auto& info) { return std::string(info.param.label); });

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
            char path[] = "/tmp/readint-test-wronly-XXXXXX";
            const int fd = mkostemp(path, O_CLOEXEC);
            const int write_only = open(path, O_WRONLY | O_CLOEXEC);
            unlink(path);
            close(fd);
            return write_only;
        },
        EBADF},
    {"write_end_of_pipe",
        [] {
            Fd read_end, write_end;
            make_pipe(read_end, write_end);
            return write_end.release();
        },
        EBADF},
    {"hung_up_terminal", // a pty master whose terminal side is gone reads EIO
        [] {
            Pty pty(Pty::Mode::line_no_echo);
            pty.close_terminal();
            return dup(pty.master()); // NOLINT(android-cloexec-dup): closed on exec by the harness anyway
        },
        EIO},
};

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.label; }

class ReadError : public testing::TestWithParam<BadInput> {};

TEST_P(ReadError, ReportsZeroThenTheError)
{
    const Fd in(GetParam().open_input());
    const Outcome got = run(on(in.get()));
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, read_error(GetParam().error));
    EXPECT_EQ(got.status, exited(1));
}

INSTANTIATE_TEST_SUITE_P(Input, ReadError, testing::ValuesIn(bad_inputs),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Input, AReadErrorKeepsTheDigitsTakenBeforeIt)
{
    // A pty master reads what its terminal side wrote, then EIO once that
    // side has closed: the digits come first, the failure after them.
    Pty pty(Pty::Mode::raw);
    ASSERT_EQ(write(pty.terminal(), "-12", 3), 3);
    pty.close_terminal();
    const Outcome got = run(on(pty.master()));
    EXPECT_EQ(got.out, transcript("-12"));
    EXPECT_EQ(got.err, read_error(EIO));
    EXPECT_EQ(got.status, exited(1));
}

TEST(Input, APipeWithoutRoomForAPrivatePipeIsAReadErrorThatTakesNothing)
{
    // With no room for a pipe's two descriptors, a pipe cannot be looked at
    // without taking from it: better to fail than to take the byte after the
    // number. (One spare descriptor lets a dynamic build load the C library.)
    Options options;
    options.descriptor_limit = 4;
    const Outcome got = run(Source::pipe, "  42\nrest\n", options);
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, read_error(EMFILE));
    EXPECT_EQ(got.status, exited(1));
    EXPECT_EQ(got.rest, "  42\nrest\n");
}

// A regular file that refuses to seek, or to be read at an offset, as
// files that open without seeking do, is read as a stream: readint takes
// the number and the byte that ends it, and the offset stands just after
// them for the next reader.
struct UnseekableCase {
    const char* label;
    long refused; // the call that answers ESPIPE
    const char* input;
    const char* value;
    const char* rest;
};

const UnseekableCase unseekable_cases[] = {
    {"lseek_refused", SYS_lseek, "42 rest\n", "42", "rest\n"},
    {"pread_refused", SYS_pread64, "42 rest\n", "42", "rest\n"},
    {"white_space_first", SYS_lseek, "\n\n  -7\nrest", "-7", "rest"},
    {"number_to_the_end", SYS_pread64, " 123", "123", ""},
};

void PrintTo(const UnseekableCase& c, std::ostream* out) { *out << c.label; }

class UnseekableFile : public testing::TestWithParam<UnseekableCase> {};

TEST_P(UnseekableFile, IsReadAsAStream)
{
    const UnseekableCase& c = GetParam();
    Options options;
    options.failing = FailingCall{c.refused, STDIN_FILENO, ESPIPE};
    const Outcome got = run(Source::file, c.input, options);
    EXPECT_EQ(got.out, transcript(c.value));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
    EXPECT_EQ(got.rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(Input, UnseekableFile, testing::ValuesIn(unseekable_cases),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Input, AnEmptyCharacterDeviceIsNoNumberAndNoError)
{
    const Fd null = open_or_fail("/dev/null", O_RDONLY);
    const Outcome got = run(on(null.get()));
    EXPECT_EQ(got.out, transcript("0"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, exited(0));
}

} // namespace
