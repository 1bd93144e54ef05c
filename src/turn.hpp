// The turn that readint on one input take, one after another.
//
// While one readint looks at its input and takes its number, the others on
// that input wait, so that no two convert the same bytes. They wait in
// line, kept by POSIX record locks (fcntl(2)) of single bytes of the input
// far beyond any data (line.hpp). turn.cpp keeps the line safe; waiting.cpp
// decides whom to wait for, and how long. input.cpp takes the turn around
// every kind of input.
#pragma once

#include "line.hpp"
#include "locks.hpp"

#include <sys/types.h>

struct Turn {
    int input = -1;
    int own = -1;                  // a description of its own of the input, where one was opened
    bool holds_queue = false;      // whether it holds the queue
    bool holds_front_mark = false; // whether it holds the mark in front of the line
    Locker locker;                 // how its locks are held: through input, or `own`
    bool in_line = false;          // false where readint goes alone: the kernel refuses the locks
    off_t place = 0;               // where in_line: the byte readint holds until the turn ends
};

// Takes the turn of the input fd, waiting for everyone ahead in line and
// for anyone else's lock of the line's bytes; where someone is there, first
// in the kernel's queue, where it can be had. Where the kernel refuses
// record locks, or every way of looking at them, readint goes alone, once
// it sees no one in line.
Turn take_turn(int fd);

// Ends the turn, if there is one, and lets go of every lock of readint's in
// the line's bytes: the next in line takes the turn.
void end_turn(Turn& turn);
