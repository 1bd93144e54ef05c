// Waiting in line: whom to wait for, and how long. None of it decides
// whose turn it is (turn.cpp does, by a look of its own after every wait),
// so any of it may change without risk to the line.
#pragma once

#include "locks.hpp"
#include "sleeping.hpp"

#include <stdint.h>
#include <sys/types.h>

// What waiting remembers from one wait to the next.
struct Waiting {
    Watch watch;             // the holders watched, where they can be
    bool whom_known = false; // whether `whom` is set
    Lock whom;               // the lock waited for, as last seen
    bool whom_next = true;   // no one stands before whom: readint comes next
    Lock before_whom;        // where whom is not next, the lock nearest before it
    Lock watched_before;     // the one before whom that the last wait watched
    bool blind = false;      // whether nothing would show the end of whom's holder
    Waited waited = Waited::blind;
    Idle idle = Idle::paused;  // what the input showed in the last blind wait
    int64_t slept_ns = 0;      // how long the last wait slept, at the most
    int64_t pause_ns = 0;      // the last pause
    bool head_seen = false;    // whether `head` is set
    off_t head = 0;            // the first place in line at the last wait
    bool pace_known = false;   // whether the head was seen to move, and when
    int64_t since_move_ns = 0; // the pauses since it was
};

// Waits a while behind `ahead`, the lock that turn.cpp's last look found
// before `place`, readint's place in line: looking through `by`, and
// sleeping, where it must, on `input`.
void wait_in_line(Waiting& waiting, Locker by, int input, off_t place, const Lock& ahead);

// Waits a while for `blocker`, which leaves readint no place or no mark:
// readint holds none of the line's bytes meanwhile.
void wait_to_choose(Waiting& waiting, const Lock& blocker);

// Ends waiting: no descriptor is left open.
void stop_waiting(Waiting& waiting);
