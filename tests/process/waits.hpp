// Waiting until readint is in a state a test acts on: asleep in the kernel
// where a wait of its kind sleeps, stopped, or whatever the test can see.
// A test that waits for a wait needs Ability::proc.
#pragma once

#include "watchdog.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace harness {

// The waits of readint that tests wait for.
enum class Wait : std::uint8_t {
    for_input,  // on a pipe, a socket, or in poll
    in_line,    // for its turn on the input: for the one ahead to end, or before it looks again
    for_output, // for a full standard output to drain
    to_send,    // for room on a full socket it writes
};

// Waits until the child is asleep in a kernel function of the wait (see
// /proc/PID/wchan). Returns false after ten seconds; fails at once if it
// has ended.
bool waiting(Child& child, Wait wait);

// Waits until `seen` holds, looking every millisecond: for a state that
// nothing announces. Returns false after ten seconds; fails at once, saying
// it waited for `what`, if the child has ended.
bool eventually(Child& child, std::string_view what, const std::function<bool()>& seen);

// Stops the child and waits until it is stopped; resume() lets it go on.
void stop(Child& child);
void resume(const Child& child);

} // namespace harness
