// The %d conversion: white space, a sign and digits, long runs many bytes at a time.
#include "conversion.hpp"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Long runs are scanned with SSE2 where the target has it, and a machine word
// at a time everywhere else. READINT_PORTABLE_SCAN forces the word scan, so
// that it can be tested and measured on x86-64 too.
#if defined(__SSE2__) && !defined(READINT_PORTABLE_SCAN)
#define READINT_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t magnitude_cap = uint32_t{1} << 31;

// White space as the C locale's isspace has it: blank, \t, \n, \v, \f, \r.
// NUL and bytes from 0x80 up are neither space nor digit.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

#if !defined(READINT_SCAN_SSE2)
// The word scan treats a machine word as a row of byte lanes. A test of a
// class sets bit 7 of each lane whose byte is not in the class, and leaves
// the lower bits as they fall. Its sums carry out of a lane only from a byte
// of 0x80 or more, which is in no class and is looked for apart: so every
// lane is exact, whichever end of the word is first in memory.
using Word = unsigned long; // 64 bits, or 32 on i386 and armhf
constexpr Word lanes = ~Word{0} / 0xFF;
constexpr Word high = lanes * 0x80;
constexpr Word low = lanes * 0x7F;

// Lanes at least n (1..128): adding 128 - n reaches bit 7 only from n up.
constexpr Word at_least(Word w, unsigned n) { return w + lanes * (0x80 - n); }

// Lanes in first..last (1..127), and lanes other than c.
constexpr Word between(Word w, unsigned first, unsigned last)
{
    return at_least(w, first) ^ at_least(w, last + 1);
}
constexpr Word other_than(Word w, unsigned c) { return at_least(w ^ (lanes * c), 1); }

Word load(const char* at)
{
    Word w = 0;
    memcpy(&w, at, sizeof w); // one unaligned load, and no aliasing
    return w;
}

// Which byte, in memory order, holds the first bit 7 set in `marks`: the
// least significant is first on a little-endian machine, the most on a
// big-endian one.
size_t first_lane(Word marks)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<size_t>(__builtin_ctzl(marks)) / 8;
#else
    return static_cast<size_t>(__builtin_clzl(marks)) / 8;
#endif
}
#endif

// The byte classes that may run on for gigabytes: white space before the
// number, leading zeros, and digits after the magnitude has saturated. Each
// gives a scalar test and, with SSE2, a test of 16 bytes at once whose result
// has 0xFF in every lane that is in the class; without, a test of a word that
// marks the lanes that are not.
struct Space {
    static bool in(unsigned char c) { return is_space(c); }
#if defined(READINT_SCAN_SSE2)
    static __m128i in(__m128i v)
    {
        // \t..\r are 9..13: after subtracting 9 they are the bytes below 5,
        // which min_epu8 leaves unchanged against 4.
        const __m128i low = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(low, _mm_set1_epi8(4)), low);
        return _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    }
#else
    // \t..\r are all other than a blank: the exclusive or takes them out.
    static Word out(Word w) { return other_than(w, ' ') ^ between(w, '\t', '\r'); }
#endif
};

struct Zero {
    static bool in(unsigned char c) { return c == '0'; }
#if defined(READINT_SCAN_SSE2)
    static __m128i in(__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8('0')); }
#else
    static Word out(Word w) { return other_than(w, '0'); }
#endif
};

struct Digit {
    static bool in(unsigned char c) { return is_digit(c); }
#if defined(READINT_SCAN_SSE2)
    static __m128i in(__m128i v)
    {
        const __m128i value = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        return _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
    }
#else
    static Word out(Word w) { return ~between(w, '0', '9'); }
#endif
};

// Returns the first byte in [p, end) that is not in Class, or end.
template <class Class>
const char* skip(const char* p, const char* end)
{
#if defined(READINT_SCAN_SSE2)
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
#else
    // A block at a time while it is all in the class, as above. A byte from
    // 0x80 up may upset the lane after it, but it fails the block by itself.
    while (end - p >= 64) {
        Word out = 0;
        for (size_t at = 0; at != 64; at += sizeof(Word)) {
            const Word w = load(p + at);
            out |= Class::out(w) | w;
        }
        if ((out & high) != 0)
            break;
        p += 64;
    }
    // Then the word that holds the first byte that is not, tested on seven
    // bits of each byte so that every lane is exact.
    while (end - p >= static_cast<ptrdiff_t>(sizeof(Word))) {
        const Word w = load(p);
        const Word out = (Class::out(w & low) | w) & high;
        if (out != 0)
            return p + first_lane(out);
        p += sizeof(Word);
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
