// The end of a run: the one place that judges whether it went well.
#pragma once

// Says on standard error what went wrong, if anything, and ends the process:
// status 0, or 1 when standard input could not be read (read_error is its
// errno) or standard output not written (write_error).
[[noreturn]] void finish(int read_error, int write_error);
