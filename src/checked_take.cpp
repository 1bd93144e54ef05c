// Comparing what was taken with what was looked at, a word at a time.
#include "checked_take.hpp"

#include <stdint.h>
#include <string.h>

// A word at a time: the C library's memcmp may go a byte at a time, which
// would cost a long scan through a pipe more than its reads.
bool same(const char* a, const char* b, size_t size)
{
    uint64_t differ = 0;
    size_t at = 0;
    for (; at + sizeof differ <= size; at += sizeof differ) {
        uint64_t x = 0;
        uint64_t y = 0;
        memcpy(&x, a + at, sizeof x);
        memcpy(&y, b + at, sizeof y);
        differ |= x ^ y;
    }
    for (; at < size; ++at)
        differ |= static_cast<unsigned char>(a[at] ^ b[at]);
    return differ == 0;
}
