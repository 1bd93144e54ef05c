// A system call that fails for readint whenever it makes it on a given
// descriptor, with a given errno, as no file can be made to on demand: a
// seccomp filter installed before the exec, so that it holds under an
// emulator too (it filters the emulator's calls, as the kernel sees them).
#pragma once

namespace harness {

struct FailingCall {
    long number; // SYS_close, ...: this machine's, as the kernel sees it
    int fd;
    int error;
    long second = -1; // where not -1, only calls with this second argument
                      // fail: fcntl(2)'s command, say
};

// In a child before its exec: from now on, the call fails as it says.
// Returns whether the filter is in place.
bool install(const FailingCall& call);

} // namespace harness
