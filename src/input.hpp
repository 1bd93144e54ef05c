// Reading the number from standard input: the one place that knows what
// kind of descriptor it is and how to look at its bytes without taking them.
#pragma once

// Reads one optionally signed decimal integer from fd, as %d converts it, and
// takes from fd only the bytes of the conversion wherever the descriptor lets
// them be given back or looked at first: the rest stays for the next reader.
// Stores the value in n only when a number was found. Returns 0, or the errno
// of the call that failed.
int read_int(int fd, int& n);
