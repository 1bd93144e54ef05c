// Tracing readint to its system calls (ptrace), to hold it just before a
// call on standard input while the test plays another reader there.
#pragma once

#include "watchdog.hpp"

#include <string>

namespace harness {

// The calls on standard input at which a traced readint can be held: a
// look at what it holds (a tee, a read of a file at an offset, or a peek at
// a socket), and a take from it
// (a read, a splice out of it, or a receive that does not peek).
enum class InputCall { look, take };

// Holds a readint started with Options::traced, which stops at its exec.
class Tracer {
public:
    explicit Tracer(Child& child)
        : child_(child)
    {
    }

    // Lets it run until it is about to make its `nth` call of the kind on
    // standard input, and holds it there. Returns false if it could not be
    // traced; fails as Child::fail_if_ended() does if it ended first.
    bool hold_before(InputCall call, int nth = 1);

    // Lets a held child go on, no longer traced.
    bool let_go();

private:
    Child& child_;
    bool tracing_ = false; // past its exec, with the options set
};

// Why a child of the test's cannot be traced to its system calls, or
// nothing where it can.
std::string why_not_traced();

} // namespace harness
