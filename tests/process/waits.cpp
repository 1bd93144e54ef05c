/*
 * Polls a child from outside until it reaches a state, and turns its early end or a busy loop into
 * an exception rather than a timeout. The wait for a kernel sleep is a predicate handed to the
 * general polling loop, while stopping relies on the wait status instead.
 */
#include "waits.hpp"

#include "patience.hpp"
#include "proc.hpp"

#include <csignal>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>

namespace harness {

namespace {

// The kernel functions each wait sleeps in, in the kernels the tests meet,
// as /proc/PID/wchan names them: a name holds one of these.
struct KernelWait {
    Wait wait;
    const char* what; // for a message: what the test waited for readint to do
    std::initializer_list<std::string_view> functions;
};

// Matched as substrings, so one name can fit several waits: poll_schedule_timeout holds "poll" and
// so fits for_input, in_line and for_output alike.
const KernelWait kernel_waits[] = {
    {Wait::for_input, "wait for input",
        {"pipe_read", "pipe_wait", "unix_stream", "sk_wait", "wait_woken", "poll"}},
    {Wait::in_line, "wait in line", {"poll_schedule_timeout", "nanosleep"}},
    // poll, or select where poll is refused: the kernel waits in the same place.
    {Wait::for_output, "wait for its output to drain", {"poll"}},
    {Wait::to_send, "wait for room on the socket it writes", {"sock_alloc_send", "wait_for_wmem"}},
};

const KernelWait& kernel_wait(Wait wait)
{
    for (const KernelWait& known : kernel_waits)
        if (known.wait == wait)
            return known;
    throw std::logic_error("a wait with no kernel functions");
}

} // namespace

bool waiting(Child& child, Wait wait)
{
    const KernelWait& known = kernel_wait(wait);
    return eventually(child, known.what, [&] {
        const std::string function = proc_file(child.pid(), "wchan");
        for (const std::string_view part : known.functions)
            if (function.find(part) != std::string::npos)
                return true;
        return false;
    });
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
