// A pipe or FIFO as standard input.
#pragma once

#include "source.hpp"

#include <sys/types.h>

// A pipe cannot seek, and a read takes what it reads. tee(2) copies what
// waits in it into a private pipe without taking it, and that copy is what
// is looked at; then exactly the converted bytes are moved out of it with
// splice(2), only as many as are there at once, and checked against the
// copy. Several readint on one pipe take turns.
class PipeInput {
public:
    PipeInput(int fd, char* buffer, char* scratch)
        : fd_(fd)
        , buffer_(buffer)
        , scratch_(scratch)
    {
    }
    Result set_up();
    Result look(Look& look);
    Result take(const Look& look, size_t converted);
    Result tear_down();

private:
    bool still_there(const Look& look, size_t converted);
    ssize_t take_now(char* into, size_t size);
    void widen();

    int fd_;
    char* buffer_;  // what is looked at
    char* scratch_; // what is taken, to be checked against it
    int copy_[2] = {-1, -1};
    bool taken_any_ = false;
    bool widen_tried_ = false;
    int size_before_ = 0; // the capacity to give back, once widened
};
