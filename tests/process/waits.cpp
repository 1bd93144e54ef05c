#include "waits.hpp"

#include "patience.hpp"
#include "proc.hpp"

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

// What a call that a process sleeps in waits for, as its number and
// arguments say: the descriptors and events it waits on, and whether it has
// a time limit. Calls on one descriptor wait for it alone.
struct Sleep {
    std::vector<pollfd> on;
    bool timed = false;
    bool polls = false;  // poll, ppoll or select, rather than the call on the descriptor itself
    bool queued = false; // an exclusive flock of a description other than standard input's
};

bool is_any(long call, std::initializer_list<long> calls)
{
    for (const long known : calls)
        if (call == known)
            return true;
    return false;
}

// The descriptors of a pollfd array in the process's memory.
std::vector<pollfd> polled(int pid, unsigned long address, unsigned long count)
{
    std::vector<pollfd> fds(count > 16 ? 0 : count);
    if (!fds.empty() && !read_memory(pid, address, fds.data(), fds.size() * sizeof(pollfd)))
        fds.clear();
    return fds;
}

// The descriptors of select's sets in the process's memory.
std::vector<pollfd> selected(int pid, unsigned long count, unsigned long read_set, unsigned long write_set)
{
    std::vector<pollfd> fds;
    for (const auto& [address, events] :
        {std::pair{read_set, short{POLLIN}}, std::pair{write_set, short{POLLOUT}}}) {
        fd_set set;
        FD_ZERO(&set);
        if (address == 0 || count > FD_SETSIZE || !read_memory(pid, address, &set, (count + 7) / 8))
            continue;
        for (int fd = 0; fd < static_cast<int>(count); ++fd)
            if (FD_ISSET(fd, &set))
                fds.push_back({fd, events, 0});
    }
    return fds;
}

std::optional<Sleep> sleep_of(int pid, const Blocked& b)
{
    const long c = b.call;
    const auto fd = static_cast<int>(b.args[0]);
    if (is_any(c, {SYS_read, SYS_readv, SYS_recvfrom, SYS_recvmsg, SYS_tee}))
        return Sleep{{{fd, POLLIN, 0}}};
    if (is_any(c, {SYS_write, SYS_writev, SYS_sendto, SYS_sendmsg}))
        return Sleep{{{fd, POLLOUT, 0}}};
    if (c == SYS_flock && b.args[1] == LOCK_EX && fd != STDIN_FILENO)
        return Sleep{{}, false, false, true};
    if (c == SYS_clock_nanosleep)
        return Sleep{{}, true};
#ifdef SYS_nanosleep
    if (c == SYS_nanosleep)
        return Sleep{{}, true};
#endif
    if (c == SYS_ppoll)
        return Sleep{polled(pid, b.args[0], b.args[1]), b.args[2] != 0, true};
    if (c == SYS_pselect6)
        return Sleep{selected(pid, b.args[0], b.args[1], b.args[2]), b.args[4] != 0, true};
#ifdef SYS_poll
    if (c == SYS_poll)
        return Sleep{polled(pid, b.args[0], b.args[1]), static_cast<int>(b.args[2]) >= 0, true};
#endif
#ifdef SYS_select
    if (c == SYS_select)
        return Sleep{selected(pid, b.args[0], b.args[1], b.args[2]), b.args[4] != 0, true};
#endif
    return std::nullopt;
}

bool waits_on(const Sleep& sleep, int fd, short events)
{
    for (const pollfd& on : sleep.on)
        if (on.fd == fd && (on.events & events) != 0)
            return true;
    return false;
}

// A pidfd's fdinfo names the process it refers to (pidfd_open(2)).
bool is_pidfd(int pid, int fd)
{
    return proc_file(pid, "fdinfo/" + std::to_string(fd)).find("\nPid:") != std::string::npos;
}

// Each wait, as the kernel shows it through the call readint is blocked in.
bool is(Wait wait, int pid, const Sleep& sleep)
{
    switch (wait) {
    case Wait::for_input:
        return !sleep.timed && waits_on(sleep, STDIN_FILENO, POLLIN);
    case Wait::in_line:
        // Asleep in the queue in front of the line, through a description
        // of its own; or a sleep with a time limit, watching nothing, the
        // holders' pidfds, or, blind, the input.
        if (sleep.queued)
            return true;
        if (!sleep.timed)
            return false;
        for (const pollfd& on : sleep.on)
            if (!(on.fd == STDIN_FILENO && on.events == POLLIN) && !is_pidfd(pid, on.fd))
                return false;
        return true;
    case Wait::for_output:
        return !sleep.timed && sleep.polls && waits_on(sleep, STDOUT_FILENO, POLLOUT);
    case Wait::to_send:
        return !sleep.timed && !sleep.polls && waits_on(sleep, STDOUT_FILENO, POLLOUT);
    case Wait::in_queue:
        return sleep.queued;
    }
    return false;
}

const char* what(Wait wait)
{
    switch (wait) {
    case Wait::for_input:
        return "wait for input";
    case Wait::in_line:
        return "wait in line";
    case Wait::for_output:
        return "wait for its output to drain";
    case Wait::to_send:
        return "wait for room on the socket it writes";
    case Wait::in_queue:
        return "sleep in the queue in front of the line";
    }
    return "?";
}

} // namespace

testing::AssertionResult waiting(Child& child, Wait wait)
{
    // A wait of another kind that lasts is no step on the way to this one:
    // say so in seconds, rather than wait out the patience.
    constexpr auto settled = std::chrono::seconds(2);
    std::optional<Wait> other;
    auto other_since = std::chrono::steady_clock::now();
    const bool seen = eventually(child, what(wait), [&] {
        const std::optional<Blocked> blocked = blocked_in(child.pid());
        const std::optional<Sleep> sleep = blocked ? sleep_of(child.pid(), *blocked) : std::nullopt;
        if (!sleep)
            return false;
        if (is(wait, child.pid(), *sleep))
            return true;
        std::optional<Wait> now;
        for (const Wait kind :
            {Wait::for_input, Wait::in_line, Wait::for_output, Wait::to_send, Wait::in_queue})
            if (is(kind, child.pid(), *sleep))
                now = kind;
        if (now != other) {
            other = now;
            other_since = std::chrono::steady_clock::now();
        } else if (other && std::chrono::steady_clock::now() - other_since >= settled) {
            throw std::runtime_error("readint (pid " + std::to_string(child.pid()) + ") went on to " +
                what(*other) + " where the test waited for it to " + what(wait) + "; in " +
                asleep_where(child.pid()));
        }
        return false;
    });
    if (seen)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
        << "readint (pid " << child.pid() << ") did not " << what(wait) << " within "
        << patience.count() / 1000 << " s; last in " << asleep_where(child.pid());
}

bool eventually(Child& child, std::string_view what, const std::function<bool()>& seen)
{
    // The baseline for the loop check: with a limit of 500 ms, a child at 200 ms now fails once it
    // reaches 700. A negative reading turns the check off.
    const long before = processor_ms(child.pid());
    for (const Deadline deadline(patience); !deadline.passed();) {
        // Comes before the look, so a child that has ended throws here and its state is not
        // judged.
        child.fail_if_ended(what);
        if (seen())
            return true;
        if (const long now = processor_ms(child.pid()); before >= 0 && now - before >= longest_spin.count())
            throw std::runtime_error("readint (pid " + std::to_string(child.pid()) + ") used " +
                std::to_string(now - before) + " ms of processor time while the test waited for it to " +
                std::string(what) + ": it loops; last in " + asleep_where(child.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void stop(Child& child)
{
    if (kill(child.pid(), SIGSTOP) != 0)
        failed("SIGSTOP");
    // WUNTRACED makes a stop count as a change; without it only the child's end would be reported.
    const std::optional<int> changed = wait_for_change(child.pid(), WUNTRACED, patience);
    if (!changed)
        gave_up("readint (pid " + std::to_string(child.pid()) + ") to stop");
    // The wait has already reaped a child that ended, so its raw status is passed on;
    // fail_if_ended() would find nothing left to wait for.
    if (!WIFSTOPPED(*changed))
        child.fail_as_ended(*changed, "stop");
}

// Returns once the signal is sent, without waiting for the child to run again.
void resume(const Child& child)
{
    if (kill(child.pid(), SIGCONT) != 0)
        failed("SIGCONT");
}

} // namespace harness
