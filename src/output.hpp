// Standard output, written straight to its descriptor with write(2): no
// buffer of anyone else's between the program and whoever reads it.
#pragma once

#include "result.hpp"

#include <stddef.h>

// Writes all of bytes to fd, going on after a short write and waiting while a
// non-blocking fd is full. Fails with the errno of the write that failed.
Result write_all(int fd, const char* bytes, size_t size);

// Where the program's output goes. The first failure is kept, and nothing is
// written after it: the output is no longer whole.
class Output {
public:
    explicit Output(int fd)
        : fd_(fd)
    {
    }

    void write(const char* bytes, size_t size);

    // Writes format with value in place of its one %d, as printf would.
    void print(const char* format, int value);

    bool failed() const { return !result_.ok(); }

    // Closes the descriptor, which reports what some files fail only then.
    // Fails with the first failure.
    Result close();

private:
    int fd_;
    Result result_;
};
