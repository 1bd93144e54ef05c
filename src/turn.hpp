// The turn that readint on one pipe or socket take, one after another.
#pragma once

#include <sys/types.h>

// While one readint looks at a pipe or socket and takes its number, the
// others on it wait, so that no two convert the same bytes. They wait in
// line, in the order they came, by locks of the input (turn_marks.hpp).
struct Turn {
    int input = -1;
    off_t place = 0; // locked: the turn is ours; 0 where there is none
};

// Takes the turn of the input fd, waiting for those before it in line.
// Returns a turn whose place is 0 where there is none to be had: someone
// else's lock of the input stands in the way.
Turn take_turn(int fd);

// Ends the turn, if there is one: the next in line takes it.
void end_turn(Turn& turn);
