// The end of a run: the one place that judges whether it went well.
#pragma once

#include "input.hpp"

// Says on standard error what went wrong, if anything, and ends the process:
// status 0, or 1 when standard input could not be read or standard output
// not written (write_error is the errno of the write that failed).
[[noreturn]] void finish(const Reading& reading, int write_error);
