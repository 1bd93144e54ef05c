// A stream socket as standard input.
#pragma once

#include "source.hpp"

#include <stddef.h>

// A stream socket can be looked at with MSG_PEEK; then exactly the converted
// bytes are taken, and checked. Where whoever shares it set a peek offset
// (SO_PEEK_OFF), readint peeks from the front and leaves the offset as its
// takes move it. Several readint on one socket take turns.
class SocketInput {
public:
    SocketInput(int fd, char* buffer, char* scratch)
        : fd_(fd)
        , buffer_(buffer)
        , scratch_(scratch)
    {
    }
    Result set_up();
    Result look(Look& look);
    Result take(const Look& look, size_t converted);
    Result tear_down() const;

private:
    int fd_;
    char* buffer_;
    char* scratch_;
    int peek_offset_ = -1; // as found; -1 when not set
    size_t taken_ = 0;
};
