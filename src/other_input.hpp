// A terminal, or anything else that can neither seek nor peek, as standard input.
#pragma once

#include "source.hpp"
#include "turn.hpp"

// A terminal hands over a whole line and cannot be given back what was
// read: the rest of the line goes with the number, as a person at a shell
// expects. So does anything else that can neither seek nor peek. Several
// readint on one take turns, so that none reads a part of another's number.
class OtherInput {
public:
    OtherInput(int fd, char* buffer)
        : fd_(fd)
        , buffer_(buffer)
    {
    }
    int set_up()
    {
        turn_ = take_turn(fd_);
        return 0;
    }
    int look(Look& look);
    Take take(const Look&, size_t) { return {}; } // the look took it already
    Take tear_down()
    {
        end_turn(turn_);
        return {};
    }

private:
    int fd_;
    char* buffer_;
    Turn turn_;
};
