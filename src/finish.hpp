// The end of a run: the one place that judges whether it went well.
#pragma once

#include "result.hpp"

// Says on standard error what went wrong, if anything, and ends the process:
// status 0, or 1 when reading or writing standard output did not end ok.
[[noreturn]] void finish(const Result& read, const Result& write);
