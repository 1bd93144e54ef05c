// The checked take against inputs that are not what was looked at: short,
// cut into records, interrupted, taken from by another reader, failing. The
// take reads through a function, so a fake input shows every fault on every
// machine, without a kernel to provoke.

#include "checked_take.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

namespace {

struct TakeCase {
    const char* label;
    const char* looked;    // what readint looked at and converted
    const char* holds;     // what the input holds by the time of the take
    std::size_t per_call;  // the most one read gives: a record, a short read
    int interrupted;       // reads that fail with EINTR before any other
    int failing_read;      // the read, counted from 1, that fails with EIO; 0 for none
    Status found;          // what the take finds
    const char* left_over; // what it leaves of the input
};

const TakeCase cases[] = {
    {"at_once", "  42", "  42\nrest", 64, 0, 0, Status::ok, "\nrest"},
    {"a_byte_to_a_record", "  42", "  42\nrest", 1, 0, 0, Status::ok, "\nrest"},
    {"interrupted_first", "42", "42 x", 64, 2, 0, Status::ok, " x"},
    {"nothing_to_take", "", "x", 64, 0, 0, Status::ok, "x"},
    {"nothing_left", "  42", "", 64, 0, 0, Status::another_reader, ""},
    {"part_left", "  42", "  4", 64, 0, 0, Status::another_reader, ""},
    {"other_bytes", "  42", " 42\n", 64, 0, 0, Status::another_reader, ""},
    {"other_bytes_in_a_later_record", "1234", "1299x", 2, 0, 0, Status::another_reader, "x"},
    {"read_fails", "42", "42\n", 64, 0, 1, Status::failed, "42\n"},
    {"read_fails_after_a_record", "42", "42\n", 1, 0, 2, Status::failed, "2\n"},
};

void PrintTo(const TakeCase& c, std::ostream* out) { *out << c.label; }

// The input of a case, read as take_checked reads it.
class FakeInput {
public:
    explicit FakeInput(const TakeCase& c)
        : c_(c)
        , holds_(c.holds)
        , interrupted_(c.interrupted)
    {
    }
    ssize_t take_now(char* into, std::size_t count)
    {
        if (interrupted_ > 0) {
            --interrupted_;
            errno = EINTR;
            return -1;
        }
        if (++reads_ == c_.failing_read) {
            errno = EIO;
            return -1;
        }
        const std::size_t size = std::min({count, c_.per_call, holds_.size() - at_});
        std::memcpy(into, holds_.data() + at_, size);
        at_ += size;
        return static_cast<ssize_t>(size);
    }
    std::string left_over() const { return holds_.substr(at_); }

private:
    const TakeCase& c_;
    std::string holds_;
    int interrupted_;
    int reads_ = 0;
    std::size_t at_ = 0;
};

class CheckedTake : public testing::TestWithParam<TakeCase> {};

TEST_P(CheckedTake, TakesOnlyWhatWasLookedAt)
{
    const TakeCase& c = GetParam();
    FakeInput input(c);
    char scratch[64];
    const Result taken = take_checked(c.looked, std::strlen(c.looked), scratch,
        [&](char* into, std::size_t count) { return input.take_now(into, count); });
    EXPECT_EQ(taken.status, c.found);
    EXPECT_EQ(taken.error, c.found == Status::failed ? EIO : 0);
    EXPECT_EQ(input.left_over(), c.left_over);
}

INSTANTIATE_TEST_SUITE_P(Result, CheckedTake, testing::ValuesIn(cases),
    [](const auto& info) { return std::string(info.param.label); });

// The word compare, at every length and with the difference in every place:
// a word at a time, then the bytes after the last word.
TEST(Same, SeesADifferenceAnywhere)
{
    const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        EXPECT_TRUE(same(bytes.data(), bytes.data(), size)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            std::string other = bytes;
            other[at] = static_cast<char>(other[at] ^ 0x80);
            EXPECT_FALSE(same(bytes.data(), other.data(), size)) << "size " << size << ", at " << at;
        }
    }
}

} // namespace
