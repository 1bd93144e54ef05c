// The end of a run: the one place that judges whether it went well.
#pragma once

#include "source.hpp"

// Says on standard error what went wrong, if anything, and ends the process:
// status 0, or 1 when reading ended in a failure (read is not as_looked) or
// standard output could not be written (write_error, the errno of the write
// that failed, is not 0).
[[noreturn]] void finish(const Take& read, int write_error);
