// A reference model of the conversion for the fuzz and stress tests: the %d
// rules written as plainly as possible, over a whole input at once, and on
// purpose in another way than the program's chunked scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace model {

struct Result {
    std::size_t taken = 0; // bytes that belong to the conversion
    bool matched = false;  // at least one digit
    std::int32_t value = 0;
};

inline bool space(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return true;
    default:
        return false;
    }
}

inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline Result convert(std::string_view input)
{
    Result result;
    std::size_t at = 0;
    while (at < input.size() && space(input[at]))
        ++at;
    bool negative = false;
    if (at < input.size() && (input[at] == '-' || input[at] == '+')) {
        negative = input[at] == '-';
        ++at;
    }
    const std::size_t first_digit = at;
    while (at < input.size() && digit(input[at]))
        ++at;
    result.taken = at;
    result.matched = at > first_digit;

    // The value from its significant digits: more than ten of them is out of
    // range whatever they are; ten or fewer fit in 64 bits, then clamp.
    std::string_view digits = input.substr(first_digit, at - first_digit);
    while (!digits.empty() && digits.front() == '0')
        digits.remove_prefix(1);
    if (digits.size() > 10) {
        result.value = negative ? INT32_MIN : INT32_MAX;
        return result;
    }
    std::int64_t magnitude = 0;
    for (const char c : digits)
        magnitude = magnitude * 10 + (c - '0');
    const std::int64_t value = negative ? -magnitude : magnitude;
    result.value = value > INT32_MAX ? INT32_MAX
        : value < INT32_MIN          ? INT32_MIN
                                     : static_cast<std::int32_t>(value);
    return result;
}

} // namespace model
