// Reading the number from standard input.
#pragma once

#include <stdint.h>

// Why reading ended before the number did, if it did.
enum class ReadFailure : uint8_t {
    none,
    system_error,     // a call failed: see Reading::error
    taken_by_another, // another reader took bytes readint had converted
};

struct Reading {
    bool found = false; // a number to store: digits were taken, none by another
    int32_t value = 0;  // the number, saturated
    ReadFailure failure = ReadFailure::none;
    int error = 0; // the errno, with ReadFailure::system_error
};

// Reads one optionally signed decimal integer from fd, as %d converts it, and
// takes from fd only the bytes of the conversion wherever the descriptor lets
// them be given back or looked at first: the rest stays for the next reader.
// A number whose digits were taken is found also when a read failed after
// them, but not when another reader took part of it.
Reading read_int(int fd);
