// How a step of reading or writing ended. The kernel's wrappers (retry.hpp,
// locks.cpp) answer -1 and errno, as the calls they wrap do; everything
// above them answers a Result.
#pragma once

#include <stdint.h>

enum class Status : uint8_t {
    ok,             // the step did what it was asked
    moved_on,       // a take took nothing: the input moved on since the look,
                    // so the conversion starts over from what is there now
    another_reader, // another reader took some of the bytes first: what was
                    // taken is not what was converted
    failed,         // a system call failed; `error` is its errno
};

struct Result {
    Status status = Status::ok;
    int error = 0; // where status is Status::failed

    bool ok() const { return status == Status::ok; }
};

inline Result failed(int error) { return {Status::failed, error}; }
