/*
 * Reads facts about a process from /proc as text, afresh at each call. The lookups all go through
 * proc_file, which gives an empty string on failure; the callers turn that into -1, an empty list
 * or a phrase for a message.
 */
#include "proc.hpp"

#include "abilities.hpp"
#include "descriptors.hpp"

#include <cerrno>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace harness {

std::string proc_file(int pid, std::string_view name)
{
    // Another PID namespace's /proc could show a different process under the same number.
    if (lacks(Ability::proc) != nullptr)
        return {};
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    while (file.get() >= 0) {
        const ssize_t got = read(file.get(), buf, sizeof buf);
        if (got == 0)
            break;
        // An interrupted read is made again; any other failure drops what was gathered, so a
        // caller never parses half a file.
        if (got < 0 && errno != EINTR)
            return {};
        if (got > 0)
            text.append(buf, static_cast<std::size_t>(got));
    }
    return text;
}

std::string stat_fields(int pid)
{
    const std::string line = proc_file(pid, "stat");
    // The name may hold ") " itself, so the last one counts: "12 (a) b) S 1" gives "S 1".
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
    // At 100 ticks a second, 7 ticks give 70 ms. Ticks still at -1 mean that the line ended before
    // utime.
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

std::string asleep_where(int pid)
{
    std::string function = proc_file(pid, "wchan");
    if (function.empty() || function == "0")
        return lacks(Ability::proc) != nullptr ? "a place unknown (" + std::string(lacks(Ability::proc)) + ")"
                                               : "no kernel function it shows";
    return function;
}

} // namespace harness
