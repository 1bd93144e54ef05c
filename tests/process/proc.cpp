/*
 * Reads a process's state out of /proc as text and parses it, for tests that must know when a
 * process sleeps and where. Most readers go through proc_file, which gives an empty string when
 * the ability is lacking or the read fails, so their parsing finds nothing and returns an empty or
 * -1 result. blocked_in reads without that check, and asleep_where joins its answer with the
 * kernel's wait channel into one message.
 */
#include "proc.hpp"

#include "abilities.hpp"
#include "descriptors.hpp"

#include <cerrno>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace harness {

namespace {

std::string read_proc_file(int pid, std::string_view name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    while (file.get() >= 0) {
        const ssize_t got = read(file.get(), buf, sizeof buf);
        if (got == 0)
            break;
        // A failed read, as when the process goes away after the open, drops the text gathered so
        // far, so callers never parse half a file. An interrupted read is simply made again.
        if (got < 0 && errno != EINTR)
            return {};
        if (got > 0)
            text.append(buf, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

std::string proc_file(int pid, std::string_view name)
{
    return lacks(Ability::proc) != nullptr ? std::string() : read_proc_file(pid, name);
}

std::string stat_fields(int pid)
{
    const std::string line = proc_file(pid, "stat");
    // Searched from the end, since the name may itself hold ") ": "7 (a) b) S 1" gives "S 1".
    const std::size_t after_name = line.rfind(") ");
    return after_name == std::string::npos ? "" : line.substr(after_name + 2);
}

std::string name_of(int pid)
{
    std::string name = proc_file(pid, "comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

long processor_ms(int pid)
{
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    std::istringstream fields(stat_fields(pid));
    std::string field;
    long ticks = -1;
    // utime and stime, the 12th and 13th fields after the name.
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i >= 11)
            ticks = (ticks < 0 ? 0 : ticks) + std::stol(field);
    // Ticks to milliseconds: at 100 ticks a second, 3 of utime and 2 of stime give 50. With no
    // fields read, ticks is still -1.
    return ticks < 0 || ticks_per_second <= 0 ? -1 : ticks * 1000 / ticks_per_second;
}

std::vector<int> children_of(int pid)
{
    std::istringstream listed(proc_file(pid, "task/" + std::to_string(pid) + "/children"));
    std::vector<int> children;
    for (int child = 0; listed >> child;)
        children.push_back(child);
    return children;
}

std::optional<Blocked> blocked_in(int pid)
{
    // "NR ARG1 ... ARG6 SP PC" while blocked in a call; "running", or "-1 SP
    // PC" when blocked outside one, otherwise.
    // Read whatever Ability::proc says, as its probe looks through here.
    std::istringstream fields(read_proc_file(pid, "syscall"));
    Blocked blocked;
    // The word "running" fails to parse as a number, and -1 is caught by the sign. The number is
    // decimal, so it must be read before std::hex, which stays set on the stream.
    if (!(fields >> blocked.call) || blocked.call < 0)
        return std::nullopt;
    for (unsigned long& arg : blocked.args)
        if (!(fields >> std::hex >> arg))
            return std::nullopt;
    return blocked;
}

bool read_memory(int pid, unsigned long address, void* into, std::size_t size)
{
    iovec local{into, size};
    // An address in another process, which only the kernel follows.
    iovec remote{reinterpret_cast<void*>(address), size}; // NOLINT(performance-no-int-to-ptr)
    // A copy that stops short counts as failure too, though `into` may then be partly overwritten.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

namespace {

// This machine's names of the calls a wait of readint is made in.
std::string call_name(long call)
{
    static const std::pair<long, const char*> known[] = {
        {SYS_read, "read"},
        {SYS_readv, "readv"},
        {SYS_recvfrom, "recvfrom"},
        {SYS_recvmsg, "recvmsg"},
        {SYS_tee, "tee"},
        {SYS_write, "write"},
        {SYS_writev, "writev"},
        {SYS_sendto, "sendto"},
        {SYS_sendmsg, "sendmsg"},
        {SYS_ppoll, "ppoll"},
        {SYS_pselect6, "pselect6"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_fcntl, "fcntl"},
        {SYS_flock, "flock"},
        {SYS_wait4, "wait4"},
#ifdef SYS_poll
        {SYS_poll, "poll"},
#endif
#ifdef SYS_select
        {SYS_select, "select"},
#endif
#ifdef SYS_nanosleep
        {SYS_nanosleep, "nanosleep"},
#endif
    };
    for (const auto& [number, name] : known)
        if (number == call)
            return name;
    return "system call " + std::to_string(call);
}

} // namespace

std::string asleep_where(int pid)
{
    // Asked first because blocked_in does not ask, and would give "no system call" where /proc
    // merely cannot tell.
    if (const char* why = lacks(Ability::proc))
        return std::string("a place unknown (") + why + ")";
    const std::optional<Blocked> blocked = blocked_in(pid);
    std::string where = "no system call";
    if (blocked) {
        where = call_name(blocked->call) + "(";
        // Signed, so that an argument of -1 shows as -1 and not as a huge number.
        for (std::size_t i = 0; i < 3; ++i)
            where += (i > 0 ? ", " : "") + std::to_string(static_cast<long>(blocked->args[i]));
        where += ", ...)";
    }
    // Only for a person to read: the kernel's own name for where it sleeps.
    if (const std::string function = proc_file(pid, "wchan"); !function.empty() && function != "0")
        where += " (" + function + ")";
    return where;
}

} // namespace harness
