// The turn that readint on one pipe or socket take, one after another.
#pragma once

// While one readint looks at a pipe or socket and takes its number, the
// others on it wait, so that no two convert the same bytes. The holder binds
// the input's name (turn_name.hpp) and answers each waiter with a proof that
// it reads the input itself; a waiter waits only on such a proof, for no
// longer than it takes the holder's turn to end.
struct Turn {
    int input = -1;         // what the turn is for
    int listener = -1;      // bound to the input's name; -1 with no turn
    int held[2] = {-1, -1}; // a pipe: waiters get the reading end, which
                            // ends when the turn does, with the writing end
};

// Takes the turn of the input fd, waiting while another readint holds it.
// Returns a turn whose listener is -1 where none is to be had: no
// descriptor to spare, or a name held by one that proves nothing.
Turn take_turn(int fd);

// Answers the waiters that have come since the last answer. A holder
// answers between the blocks of its scan.
void answer_waiters(Turn& turn);

// Waits until the input is readable, answering waiters meanwhile. Returns 0,
// or the errno of the call that failed.
int wait_for_input(Turn& turn);

// Ends the turn, if there is one: its waiters wake and take it in turn.
void end_turn(Turn& turn);
