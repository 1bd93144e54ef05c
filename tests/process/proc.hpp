// What /proc shows of a process: its name, where it sleeps, what it has
// read and written, its children. A test without CAP_SYS_PTRACE may not
// read the I/O of another user's process, and sees its wchan as 0; /proc
// may be missing, or another PID namespace's (see Ability::proc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The text of /proc/PID/NAME, or nothing where it cannot be read.
std::string proc_file(int pid, std::string_view name);

// The fields of /proc/PID/stat after the name, which is in parentheses and
// may hold any: the state first.
std::string stat_fields(int pid);

// The name of what the process runs, as the kernel keeps it (comm).
std::string name_of(int pid);

// The processor time it has used, in milliseconds; -1 where it does not
// show.
long processor_ms(int pid);

// The processes it has started and not yet reaped.
std::vector<int> children_of(int pid);

// The kernel function it sleeps in, for a message: its wchan, or why none
// shows.
std::string asleep_where(int pid);

} // namespace harness
