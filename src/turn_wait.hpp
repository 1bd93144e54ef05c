// Waiting for the holder of an input's turn to let go of it.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// Whom readint waits for, and the process of its own that checks what the
// holder proves, started when first needed.
struct Waiting {
    sockaddr_un name{};
    socklen_t size = 0;
    dev_t device = 0; // of the input, as the proof must show it
    ino_t inode = 0;
    int64_t deadline_ns = 0; // for a proof, on CLOCK_MONOTONIC
    int checker = -1;        // its pid
    int channel = -1;        // a socket to it
};

// Starts waiting for the input with that name and identity.
Waiting start_waiting(const sockaddr_un& name, socklen_t size, dev_t device, ino_t inode);

// Waits for the name's holder: returns true once its turn has ended, or
// when it is not answering yet, so that readint tries to take the turn again;
// false where readint is to go on without one, because the holder proved
// nothing in time.
bool wait_for_holder(Waiting& waiting);

// Lets the checker go.
void stop_waiting(Waiting& waiting);
