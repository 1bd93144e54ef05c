// Reading the number from standard input.
#pragma once

#include "descriptors.hpp"

// Reads one optionally signed decimal integer from fd, as %d converts it, and
// takes from fd only the bytes of the conversion wherever the descriptor lets
// them be given back or looked at first: the rest stays for the next reader.
// Stores the value in n when a number was found, also when a read failed
// after its digits, but not when another reader took part of it. Returns 0,
// the errno of the call that failed, or taken_by_another.
int read_int(int fd, int& n);
