// The end of a run: the one place that judges whether it went well.
#pragma once

// Sends what standard output still holds, says on standard error what went
// wrong, if anything, and ends the process: status 0, or 1 when standard input
// could not be read (read_error is its errno) or standard output not written.
[[noreturn]] void finish(int read_error);
