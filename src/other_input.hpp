// A terminal, or anything else that can neither seek nor peek, as standard input.
#pragma once

#include "source.hpp"
#include "turn.hpp"

#include <stddef.h>

// Reads up to `most` bytes of fd into buffer as the next look, taking
// them: 0 or an errno.
int read_look(int fd, char* buffer, size_t most, Look& look);

// A terminal in canonical mode hands over a whole line and cannot be given
// back what was read: the rest of the line goes with the number, so that it
// never reaches the shell as a command. So does anything else that can
// neither seek nor peek. A terminal in non-canonical mode (raw, -icanon)
// hands over what was typed as it comes: it is read a byte at a time, so
// that the byte that ends the number is the last taken, and the next
// reader gets the rest. Several readint on one take turns, so that none
// reads a part of another's number.
class OtherInput {
public:
    // `device`: standard input is a character device, so maybe a terminal.
    OtherInput(int fd, char* buffer, bool device)
        : fd_(fd)
        , buffer_(buffer)
        , device_(device)
    {
    }
    int set_up();
    int look(Look& look) { return read_look(fd_, buffer_, most_, look); }
    Take take(const Look&, size_t) { return {}; } // the look took it already
    Take tear_down()
    {
        end_turn(turn_);
        return {};
    }

private:
    int fd_;
    char* buffer_;
    bool device_;
    size_t most_ = block_size; // of a look
    Turn turn_;
};
