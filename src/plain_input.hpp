// A terminal, or anything else that can neither seek nor peek, as standard
// input: read with plain reads.
#pragma once

#include "source.hpp"

#include <stddef.h>

// Reads up to `most` bytes of fd into buffer as the next look, taking them.
Result read_look(int fd, char* buffer, size_t most, Look& look);

// A read takes what it reads, and nothing can be given back. A terminal in
// canonical mode hands over a whole line: the rest of the line goes with the
// number, so that it never reaches the shell as a command. So does anything
// else read this way. A terminal in non-canonical mode (raw, -icanon) hands
// over bytes as they are typed: it is read a byte at a time, so that the byte
// that ends the number is the last taken, and the next reader gets the rest.
class PlainInput {
public:
    // `maybe_terminal`: standard input is a character device.
    PlainInput(int fd, char* buffer, bool maybe_terminal)
        : fd_(fd)
        , buffer_(buffer)
        , maybe_terminal_(maybe_terminal)
    {
    }
    Result set_up();
    Result look(Look& look) { return read_look(fd_, buffer_, most_, look); }
    Result take(const Look&, size_t) { return {}; } // the look took it already
    Result tear_down() { return {}; }

private:
    int fd_;
    char* buffer_;
    bool maybe_terminal_;
    size_t most_ = block_size; // of a look
};
