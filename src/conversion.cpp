#include "conversion.hpp"

#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t magnitude_cap = uint32_t{1} << 31;

// White space as the C locale's isspace has it: blank, \t, \n, \v, \f, \r.
// NUL and bytes from 0x80 up are neither space nor digit.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte classes that may run on for gigabytes: white space before the
// number, leading zeros, and digits after the magnitude has saturated. Each
// gives a scalar test and, with SSE2, a test of 16 bytes at once whose
// result has 0xFF in every lane that is in the class.
struct Space {
    static bool in(unsigned char c) { return is_space(c); }
#if defined(__SSE2__)
    static __m128i in(__m128i v)
    {
        // \t..\r are 9..13: after subtracting 9 they are the bytes below 5,
        // which min_epu8 leaves unchanged against 4.
        const __m128i low = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(low, _mm_set1_epi8(4)), low);
        return _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    }
#endif
};

struct Zero {
    static bool in(unsigned char c) { return c == '0'; }
#if defined(__SSE2__)
    static __m128i in(__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8('0')); }
#endif
};

struct Digit {
    static bool in(unsigned char c) { return is_digit(c); }
#if defined(__SSE2__)
    static __m128i in(__m128i v)
    {
        const __m128i value = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        return _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
    }
#endif
};

// Returns the first byte in [p, end) that is not in Class, or end.
template <class Class>
const char* skip(const char* p, const char* end)
{
#if defined(__SSE2__)
    const auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    constexpr int all_in = 0xFFFF;
    while (end - p >= 64) {
        const __m128i both_low = _mm_and_si128(Class::in(load(p)), Class::in(load(p + 16)));
        const __m128i both_high = _mm_and_si128(Class::in(load(p + 32)), Class::in(load(p + 48)));
        if (_mm_movemask_epi8(_mm_and_si128(both_low, both_high)) != all_in)
            break;
        p += 64;
    }
    while (end - p >= 16) {
        const int mask = _mm_movemask_epi8(Class::in(load(p)));
        if (mask != all_in)
            return p + __builtin_ctz(static_cast<unsigned>(~mask));
        p += 16;
    }
#endif
    while (p != end && Class::in(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// Takes digits onto the magnitude; returns the first byte that is not one.
const char* take_digits(const char* p, const char* end, uint32_t& magnitude)
{
    while (p != end) {
        if (magnitude == 0)
            p = skip<Zero>(p, end);
        else if (magnitude == magnitude_cap)
            return skip<Digit>(p, end);
        if (p == end)
            break;
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (digit > 9)
            break;
        const uint64_t next = uint64_t{magnitude} * 10 + digit;
        magnitude = next < magnitude_cap ? static_cast<uint32_t>(next) : magnitude_cap;
        ++p;
    }
    return p;
}

} // namespace

size_t Conversion::feed(const char* chunk, size_t size)
{
    const char* p = chunk;
    const char* const end = chunk + size;
    while (p != end && phase_ != Phase::ended) {
        switch (phase_) {
        case Phase::space:
            p = skip<Space>(p, end);
            if (p == end)
                break;
            phase_ = Phase::first_digit;
            if (*p == '+' || *p == '-') {
                negative_ = *p == '-';
                ++p;
            }
            break;
        case Phase::first_digit:
            // Only a digit can come next; anything else ends the conversion
            // with nothing matched, and a sign before it stays taken.
            if (is_digit(static_cast<unsigned char>(*p))) {
                matched_ = true;
                phase_ = Phase::digits;
            } else {
                phase_ = Phase::ended;
            }
            break;
        case Phase::digits:
            p = take_digits(p, end, magnitude_);
            if (p != end)
                phase_ = Phase::ended;
            break;
        case Phase::ended:
            break;
        }
    }
    return static_cast<size_t>(p - chunk);
}

int32_t Conversion::value() const
{
    // The magnitude is at most 2^31: the smallest value, or one past the largest.
    if (negative_)
        return static_cast<int32_t>(-int64_t{magnitude_});
    return magnitude_ < magnitude_cap ? static_cast<int32_t>(magnitude_) : INT32_MAX;
}
