// The %d conversion of one decimal integer, as a value fed its input a
// chunk at a time. It does no I/O: the caller hands it bytes and learns how
// many of them belong to the number, so that it can leave the rest unread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Built with the portable scan forced (READINT_PORTABLE_SCAN), the conversion
// has another name at link time, so that one benchmark can hold both scans.
#if defined(READINT_PORTABLE_SCAN)
inline namespace portable_scan {
#endif

class Conversion {
public:
    // Takes bytes from the front of the chunk: leading white space, then an
    // optional sign and the digits of the number. Returns how many it took.
    // When it took fewer than `size`, the number has ended at the first byte
    // not taken, which is left for the next reader. Once the number has ended,
    // it takes nothing more.
    size_t feed(const char* chunk, size_t size);

    // The input has ended: what was taken so far is the whole number.
    void end() { phase_ = Phase::ended; }

    bool ended() const { return phase_ == Phase::ended; }

    // At least one digit was taken, so there is a value to store.
    bool matched() const { return matched_; }

    // The number taken, saturated to the range of a 32-bit signed integer.
    int32_t value() const;

private:
    enum class Phase : uint8_t { space, first_digit, digits, ended };

    // Held up to 2^31, the magnitude of the smallest value; more digits
    // saturate it instead of wrapping.
    uint32_t magnitude_ = 0;
    Phase phase_ = Phase::space;
    bool negative_ = false;
    bool matched_ = false;
};

#if defined(READINT_PORTABLE_SCAN)
} // namespace portable_scan
#endif
