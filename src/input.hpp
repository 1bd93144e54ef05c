// Reading the number from standard input.
#pragma once

#include "result.hpp"

#include <stdint.h>

struct Reading {
    bool has_number = false; // digits were taken, none of them by another reader
    int32_t value = 0;       // the number, saturated
    Result outcome;          // ok, or why reading ended before the number did
};

// Reads one optionally signed decimal integer from fd, as %d converts it, and
// takes from fd only the bytes of the conversion wherever the descriptor lets
// them be given back or looked at first: the rest stays for the next reader.
// A number whose digits were taken is found also when a read failed after
// them, but not when another reader took part of it.
Reading read_int(int fd);
