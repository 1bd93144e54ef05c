// What /proc shows of a process: its name, the system call it is blocked
// in, what it has read and written, its children. A test without
// CAP_SYS_PTRACE may not read these of another user's process; /proc may
// be missing, or another PID namespace's (see Ability::proc).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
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

// A system call that a process is blocked in, as /proc/PID/syscall shows
// it: the call's number on this machine and its six arguments. Under an
// emulator, the call the emulator makes for the program.
struct Blocked {
    long call = -1;
    std::array<unsigned long, 6> args{};
};

// The call it is blocked in; nothing while it runs, is between calls, or
// cannot be seen.
std::optional<Blocked> blocked_in(int pid);

// Copies `size` bytes at `address` in the process's memory; false where
// they cannot be read.
bool read_memory(int pid, unsigned long address, void* into, std::size_t size);

// Where it sleeps, for a message: the call it is blocked in and, as the
// kernel names it, where; or why none shows.
std::string asleep_where(int pid);

} // namespace harness
