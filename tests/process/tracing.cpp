#include "tracing.hpp"

#include "patience.hpp"
#include "proc.hpp"
#include "spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

// Stops at the entry and the exit of system calls: no readint makes half
// as many calls before the one a test holds it at, a take or a look on
// standard input. One that does loops.
constexpr int most_stops = 20'000;

// Whether a system call, at its entry, is of the kind on standard input.
bool is_input_call(const __ptrace_syscall_info& call, InputCall kind)
{
    const auto& [nr, args] = call.entry;
    if (args[0] != STDIN_FILENO)
        return false;
    const bool peek = ((nr == SYS_recvfrom && (args[3] & MSG_PEEK) != 0) ||
        (nr == SYS_recvmsg && (args[2] & MSG_PEEK) != 0));
    if (kind == InputCall::look)
        return nr == SYS_tee || nr == SYS_pread64 || peek;
    return !peek &&
        (nr == SYS_read || nr == SYS_readv || nr == SYS_preadv2 || nr == SYS_splice || nr == SYS_recvfrom ||
            nr == SYS_recvmsg);
}

// The next stop of a traced child, for ten seconds: it may block in a
// system call, and then it is stuck. Returns false if it ended instead,
// reaped, with how it ended in raw.
bool next_stop(int pid, int& raw)
{
    const std::optional<int> changed = wait_for_change(pid, __WALL, patience);
    if (!changed)
        gave_up("traced readint (pid " + std::to_string(pid) + ") to make a system call; asleep in " +
            asleep_where(pid));
    raw = *changed;
    return WIFSTOPPED(raw);
}

} // namespace

bool Tracer::hold_before(InputCall call, int nth)
{
    const int pid = child_.pid();
    int raw = 0;
    if (!tracing_) {
        // At its exec.
        if (!next_stop(pid, raw))
            child_.fail_as_ended(raw, "stop at its exec, traced");
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
            return false;
        tracing_ = true;
    }
    int deliver = 0;
    // Each stop is waited for with a limit, and the stops are counted.
    for (int seen = 0, stops = 0;; ++stops) {
        if (stops == most_stops)
            throw std::runtime_error("traced readint (pid " + std::to_string(pid) + ") made " +
                std::to_string(most_stops / 2) +
                " system calls, and not the one the test waits for: it loops");
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0)
            return false;
        if (!next_stop(pid, raw))
            child_.fail_as_ended(raw, "make its call on standard input, traced");
        deliver = WSTOPSIG(raw) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(raw);
        __ptrace_syscall_info info{};
        if (deliver == 0 && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY && is_input_call(info, call) && ++seen == nth)
            return true;
    }
}

bool Tracer::let_go()
{
    tracing_ = false;
    return ptrace(PTRACE_DETACH, child_.pid(), nullptr, 0) == 0;
}

// A child traced to a system call, as Tracer::hold_before traces readint.
std::string why_not_traced()
{
    Helper child([] {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(errno);
        (void)raise(SIGSTOP);
    });
    int raw = 0;
    if (!next_stop(child.pid(), raw)) {
        child.reaped();
        return std::string("cannot be traced: ") + std::strerror(WIFEXITED(raw) ? WEXITSTATUS(raw) : 0);
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_SETOPTIONS, child.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0 ||
        ptrace(PTRACE_SYSCALL, child.pid(), nullptr, 0) != 0)
        return std::string("cannot trace a child to its system calls: ") + std::strerror(errno);
    const bool stopped = next_stop(child.pid(), raw);
    if (!stopped)
        child.reaped();
    if (!stopped || WSTOPSIG(raw) != (SIGTRAP | 0x80) ||
        ptrace(PTRACE_GET_SYSCALL_INFO, child.pid(), sizeof info, &info) <= 0)
        return "cannot trace a child to its system calls";
    return {};
}

} // namespace harness
