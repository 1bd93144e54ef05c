// Which readint the tests run, and how this machine starts it.
#pragma once

#include <string>
#include <vector>

namespace harness {

// How to start readint: the emulator the build names, if any, then the
// program: $READINT_BINARY where it is set, else the one this build made.
const std::vector<std::string>& readint_command();

// The same, for user nobody: a copy of the program that nobody may run, as
// the build folder may be closed to other users. Made once, removed when
// the tests end.
const std::vector<std::string>& nobodys_readint_command();

// How to start the helper that prints the system's reason for an errno in
// the words of readint's C library.
std::vector<std::string> reason_command(int error);

// The name the kernel gives readint's process once it runs (/proc/PID/comm):
// the emulator's, where there is one.
std::string running_name();

// Whether readint runs under an emulator, which cannot run every case.
bool emulated();

// Whether readint is built with the sanitizers, whose run-time needs /proc.
bool sanitized();

} // namespace harness
