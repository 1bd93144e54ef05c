// Waiting until readint is in a state a test acts on: blocked in a system
// call of the wait's kind, on what that wait is for, stopped, or whatever
// the test can see. A test that waits for a wait needs Ability::proc.
#pragma once

#include "watchdog.hpp"

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>
#include <string_view>

namespace harness {

// The waits of readint that tests wait for.
enum class Wait : std::uint8_t {
    for_input,  // a read, tee or recv on standard input, or a poll of it, with no time limit
    in_line,    // for its turn: a sleep with a time limit, on the holders' pidfds or,
                // blind, on standard input; or asleep in the queue in front of the line
    for_output, // a poll of standard output, for a full one to drain, with no time limit
    to_send,    // a write on standard output that blocks, for room on a full socket
    in_queue,   // asleep in the queue in front of the line: an exclusive flock of a
                // description of its own
};

// Waits until the child is blocked in a system call of the wait, on what
// the wait is for (see /proc/PID/syscall). Fails after ten seconds, saying
// where it was last; throws at once if it has ended, or loops.
testing::AssertionResult waiting(Child& child, Wait wait);

// Waits until `seen` holds, looking every millisecond: for a state that
// nothing announces. Returns false after ten seconds; fails at once, saying
// it waited for `what`, if the child has ended.
bool eventually(Child& child, std::string_view what, const std::function<bool()>& seen);

// Stops the child and waits until it is stopped; resume() lets it go on.
void stop(Child& child);
void resume(const Child& child);

} // namespace harness
