// The conversion by itself: what it takes of its input, and the value.

#include "cases.hpp"
#include "conversion.hpp"
#include "model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using cases::Case;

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

class Cases : public testing::TestWithParam<Case> {};

TEST_P(Cases, FedWhole) { check(GetParam(), 0); }
TEST_P(Cases, FedOneByteAtATime) { check(GetParam(), 1); }

INSTANTIATE_TEST_SUITE_P(Conversion, Cases, testing::ValuesIn(cases::table),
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

// The scan tests many bytes at once: 16 or a word at a time, in blocks of 64.
// A run of a class must end at its first byte outside the class wherever
// that falls, in any lane of a word, in any word of a block, in the bytes
// after the last block, and whatever byte it is. Each run is made of all the
// bytes of its class in turn, every byte there is takes the place of one of
// them in turn, and the reference model says what the conversion must find.
struct ByteClass {
    const char* label;
    std::string_view before; // brings the conversion to the run
    std::string_view members;
};

const ByteClass classes[] = {
    {"white_space", "", " \t\n\v\f\r"},
    {"leading_zeros", "-", "0"},
    {"saturated_digits", "+2147483648", "0123456789"},
};

void PrintTo(const ByteClass& byte_class, std::ostream* out) { *out << byte_class.label; }

class Classes : public testing::TestWithParam<ByteClass> {};

TEST_P(Classes, RunEndsAtItsFirstByteOutsideTheClass)
{
    const ByteClass& byte_class = GetParam();
    // Three blocks and 21 bytes (words of eight or four, and bytes the word
    // scan leaves), then a byte that ends the run.
    constexpr std::size_t length = 3 * 64 + 2 * 8 + 5;
    std::string run(byte_class.before);
    for (std::size_t i = 0; i < length; ++i)
        run += byte_class.members[i % byte_class.members.size()];
    run += ';';
    for (std::size_t offset = 0; offset < length; ++offset) {
        for (int byte = 0; byte <= 0xFF; ++byte) {
            std::string input = run;
            input[byte_class.before.size() + offset] = static_cast<char>(byte);
            const model::Result expected = model::convert(input);
            // Whole, and in pieces that start the scan a block and a bit on.
            for (const std::size_t piece : {std::size_t{0}, std::size_t{67}}) {
                SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(offset) +
                    ", pieces of " + std::to_string(piece));
                check({byte_class.label, input, expected.taken, expected.matched, expected.value}, piece);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Conversion, Classes, testing::ValuesIn(classes),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
