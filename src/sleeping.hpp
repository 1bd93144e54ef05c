// Sleeping in line, for waiting.cpp: until the holder of a lock ends, the
// input has something to read, or a pause goes by. The kernel's are in
// sleeping.cpp; the line's unit tests give it a fake kernel instead.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Holders watched through descriptors that are readable once they have
// ended: the one waited for, and the one ahead of it.
struct Watch {
    pid_t pid = 0;
    int fd = -1; // -1 where it cannot be watched
    pid_t ahead_pid = 0;
    int ahead_fd = -1;
};

// How a wait ended.
enum class Waited : uint8_t {
    blind,       // the pause went by, and nothing would have shown the holder's end
    paused,      // the pause went by, and the holder still runs
    ended,       // the holder has ended
    ahead_ended, // the one ahead of the holder has ended
};

// Sleeps for pause_ns at the most, or until `holder` (a pid > 0) ends, or
// `ahead` does where it is a pid > 0; `watch` keeps the descriptors that
// show it from one wait to the next for the same holders. Where no
// descriptor can be had for the holder, or polled, the wait is blind, and
// says so, but a wait all the same.
Waited wait_for(Watch& watch, pid_t holder, pid_t ahead, int64_t pause_ns);

// What the input showed while a blind wait slept.
enum class Idle : uint8_t {
    paused,       // the pause went by: the input had something to read, as a
                  // file always has, or could not be watched
    data_came,    // it had nothing, and something came (or its end) before idle_ns was out
    stayed_empty, // it had nothing all idle_ns: no one could take a number meanwhile
};

// Sleeps for pause_ns, watching no one; where `input` (if >= 0) has nothing
// to read, for idle_ns instead, or until something comes to it.
Idle wait_blind(int input, int64_t pause_ns, int64_t idle_ns);

// Closes the watch's descriptors.
void stop_watching(Watch& watch);
