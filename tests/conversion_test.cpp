// The conversion by itself: what it takes of its input, and the value.

#include "conversion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct Case {
    const char* label;
    std::string input;
    std::size_t taken;  // bytes that belong to the conversion
    bool matched;       // whether a number was found
    std::int32_t value; // its value, when matched
};

const Case cases[] = {
    {"digits_then_line_end", "42\n", 2, true, 42},
    {"white_space_first", "\n\n \t\n\v\f\r 7\n", 10, true, 7},
    {"negative", "-17", 3, true, -17},
    {"plus", "+5", 2, true, 5},
    {"leading_zeros_are_decimal", "007", 3, true, 7},
    {"minus_zero", "-0", 2, true, 0},
    {"letters_end_it", "12abc", 2, true, 12},
    {"point_ends_it", "3.9", 1, true, 3},
    {"hex_prefix_is_not_one", "0x1F", 1, true, 0},
    {"blank_ends_it", "12 34", 2, true, 12},
    {"letters_first", "abc", 0, false, 0},
    {"sign_alone", "-", 1, false, 0},
    {"sign_then_blank", "- 5", 1, false, 0},
    {"sign_then_sign", "+-5", 1, false, 0},
    {"sign_then_letter", "-x", 1, false, 0},
    {"nothing", "", 0, false, 0},
    {"white_space_only", " \t\n\v\f\r", 6, false, 0},
    {"largest", "2147483647", 10, true, 2147483647},
    {"smallest", "-2147483648", 11, true, INT32_MIN},
    {"one_too_large_saturates", "2147483648", 10, true, 2147483647},
    {"one_too_small_saturates", "-2147483649", 11, true, INT32_MIN},
    {"every_digit_taken_when_saturated", "99999999999999999999999999999999999x", 35, true, 2147483647},
    {"zeros_then_smallest", "-000000000000000000000000000000000000000000002147483648", 55, true, INT32_MIN},
    {"zeros_only", "0000000000000000000000000000000000000000000000000000000000000000000000", 70, true, 0},
    {"nul_is_not_space", std::string{'\0', '5'}, 0, false, 0},
    {"nul_ends_number", std::string{'5', '\0', '5'}, 1, true, 5},
    {"backspace_is_not_space", "\b5", 0, false, 0},
    {"high_byte_is_not_space", std::string{'\xa0', '5'}, 0, false, 0},
    {"next_line_is_not_space",
        "\xc2\x85"
        "5",
        0, false, 0},
    {"arabic_indic_digit_is_not_digit", "\xd9\xa3", 0, false, 0},
    {"fullwidth_digit_ends_number", "4\xef\xbc\x92", 1, true, 4},
    {"digits_before_high_byte", "1\xff", 1, true, 1},
};

// Feeds the input in pieces of the given size (0: all at once), then ends it
// if the number has not ended by itself, and checks everything it says.
void check(const Case& c, std::size_t piece)
{
    Conversion conversion;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < c.input.size() && !conversion.ended();) {
        const std::size_t size = piece == 0 ? c.input.size() - at : std::min(piece, c.input.size() - at);
        const std::size_t took = conversion.feed(c.input.data() + at, size);
        ASSERT_LE(took, size);
        if (took < size) {
            ASSERT_TRUE(conversion.ended()) << "took part of a chunk but has not ended";
        }
        taken += took;
        at += size;
    }
    EXPECT_EQ(conversion.ended(), taken < c.input.size()) << "ended exactly where it stopped taking";
    if (conversion.ended()) {
        EXPECT_EQ(conversion.feed("1", 1), 0U) << "an ended conversion takes nothing";
    }
    conversion.end();
    EXPECT_TRUE(conversion.ended());
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(conversion.matched(), c.matched);
    if (c.matched) {
        EXPECT_EQ(conversion.value(), c.value);
    }
}

// Failures name the case rather than dump its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class Cases : public testing::TestWithParam<Case> {};

TEST_P(Cases, FedWhole) { check(GetParam(), 0); }
TEST_P(Cases, FedOneByteAtATime) { check(GetParam(), 1); }

INSTANTIATE_TEST_SUITE_P(Conversion, Cases, testing::ValuesIn(cases),
    [](const auto& info) { return std::string(info.param.label); });

// Long runs are skipped many bytes at a time: the run must end at exactly the
// right byte whatever its length and wherever a chunk boundary falls.
struct LongRun {
    const char* label;
    char fill;          // repeated before the tail
    const char* tail;   // what ends the run
    std::size_t extra;  // bytes of the tail that are taken
    std::int32_t value; // when matched
    bool matched;
};

const LongRun runs[] = {
    {"blanks", ' ', "12;", 2, 12, true},
    {"line_ends", '\n', "-3;", 2, -3, true},
    {"vertical_tabs", '\v', "x", 0, 0, false},
    {"carriage_returns", '\r', "\x0e", 0, 0, false},
    {"leading_zeros", '0', "5;", 1, 5, true},
    {"zeros_before_letter", '0', "a", 0, 0, true},
};

void PrintTo(const LongRun& run, std::ostream* out) { *out << run.label; }

class Runs : public testing::TestWithParam<LongRun> {};

TEST_P(Runs, EndAtTheRightByteForEveryLength)
{
    const LongRun& run = GetParam();
    for (std::size_t length = 1; length <= 200; ++length) {
        const std::string input = std::string(length, run.fill) + run.tail;
        for (const std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{64}}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " + std::to_string(piece));
            check({run.label, input, length + run.extra, run.matched, run.value}, piece);
        }
    }
}

TEST(Saturation, DigitsAfterSaturationAreTakenForEveryLength)
{
    for (std::size_t length = 1; length <= 200; ++length) {
        const std::string input = "-3" + std::string(length + 9, '7') + ".";
        check({"saturated", input, input.size() - 1, true, INT32_MIN}, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Conversion, Runs, testing::ValuesIn(runs),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
