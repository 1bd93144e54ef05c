// A record lock that a program leaves behind at its exec, with a process
// that shares its table of descriptors.
#pragma once

namespace harness {

// In a child between fork and exec, which holds a record lock: starts a
// sharer, a child that shares this process's table of descriptors (clone's
// CLONE_FILES), as a thread of a program that became another might. The
// exec gives the program a table of its own; the lock stays with the old
// one, showing the program's pid, until the sharer ends: once `until`
// reads a byte or its end, or after `timeout_ms` (-1: never). Returns
// whether it could.
bool start_sharer(int until, int timeout_ms);

} // namespace harness
