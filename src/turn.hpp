// The turn that readint on one pipe or socket take, one after another.
#pragma once

#include <sys/types.h>

// While one readint looks at a pipe or socket and takes its number, the
// others on it wait, so that no two convert the same bytes. The holder binds
// the input's name and locks a byte of the input for reading (turn_marks.hpp);
// a waiter waits in the queue of the name's listener only on proof that the
// process listening there holds that lock, so reads the input itself and
// could as well keep it from us. The turn ends as the listener closes.
struct Turn {
    int input = -1;
    int listener = -1; // bound to the input's name; -1 with no turn
    off_t locked = 0;  // the byte locked; 0 for none
};

// Takes the turn of the input fd, waiting while another holds it that
// proves it reads the input. Returns a turn whose listener is -1 where none
// is to be had: no descriptor to spare, or a name held by one that proves
// nothing, who is not waited for.
Turn take_turn(int fd);

// Ends the turn, if there is one: its waiters wake and take it in turn.
void end_turn(Turn& turn);
