// The conversion's cases: one table for the unit tests of the conversion,
// the tests of the program run as a process, and the fuzzer's seeds. Each
// row says what the conversion takes of its input and what it finds; all
// else follows from that: the report shows the value or 0, and the next
// reader gets the input from `taken` on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace cases {

using namespace std::string_view_literals;

struct Case {
    const char* label;
    std::string_view input;
    std::size_t taken;  // bytes that belong to the conversion
    bool matched;       // whether a number was found
    std::int32_t value; // its value, when matched
};

// Failures name the case rather than dump its bytes.
inline void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

inline constexpr Case table[] = {
    {"digits_then_line_end", "42\n", 2, true, 42},
    {"more_lines", "42\nrest\n", 2, true, 42},
    {"white_space_first", "\n\n \t\n\v\f\r 7\n", 10, true, 7},
    {"blank_lines_first", "\n\n  \t\n\t 7\n", 9, true, 7},
    {"carriage_return_line", "\r\n-8\r\n", 4, true, -8},
    {"negative", "-17", 3, true, -17},
    {"plus", "+5", 2, true, 5},
    {"leading_zeros_are_decimal", "007", 3, true, 7},
    {"minus_zero", "-0", 2, true, 0},
    {"explicit_zero", "0\n", 1, true, 0},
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
    {"largest", "2147483647", 10, true, INT32_MAX},
    {"smallest", "-2147483648", 11, true, INT32_MIN},
    {"one_too_large_saturates", "2147483648\n", 10, true, INT32_MAX},
    {"one_too_small_saturates", "-2147483649 x", 11, true, INT32_MIN},
    {"every_digit_taken_when_saturated", "99999999999999999999999999999999999x", 35, true, INT32_MAX},
    {"plus_far_too_large", "+99999999999999999999999999;", 27, true, INT32_MAX},
    {"zeros_then_smallest", "-000000000000000000000000000000000000000000002147483648", 55, true, INT32_MIN},
    {"zeros_only", "0000000000000000000000000000000000000000000000000000000000000000000000", 70, true, 0},
    {"nul_is_not_space",
        "\0"
        "5"sv,
        0, false, 0},
    {"nul_ends_number",
        "5\0"
        "5"sv,
        1, true, 5},
    {"backspace_is_not_space", "\b5", 0, false, 0},
    {"high_byte_is_not_space",
        "\xa0"
        "5",
        0, false, 0},
    {"next_line_is_not_space",
        "\xc2\x85"
        "5",
        0, false, 0},
    {"arabic_indic_digit_is_not_digit", "\xd9\xa3", 0, false, 0},
    {"fullwidth_digit_ends_number", "4\xef\xbc\x92", 1, true, 4},
    {"digits_before_high_byte", "1\xff", 1, true, 1},
};

} // namespace cases
