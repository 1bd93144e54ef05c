// What some tests need of the machine and of the user who runs them, which
// a container, a build chroot or a plain user may lack; and the namespaces
// a run of readint can be given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harness {

enum class Ability : std::uint8_t {
    proc,              // a /proc of the tests' own PID namespace, whose syscall files show a wait of readint
    another_user,      // runs as user nobody (Options::as_nobody)
    user_namespace,    // a user namespace of one's own, root in it
    mount_namespace,   // a mount namespace of one's own, with an empty tmpfs over /proc
    pid_namespace,     // a PID namespace of one's own, with its own /proc
    network_namespace, // a network namespace of one's own
    time_namespace,    // a time namespace of one's own, its clocks moved
    tracing,           // traces a child of its own to its system calls (Options::traced)
    loop_devices,      // sets up a loop device over a file
};

// Why the machine or its user lacks the ability, or nullptr if it has it.
// Each is probed the first time it is asked for, once per process.
const char* lacks(Ability ability);

// A script for Options::shell that runs readint in a namespace of its own
// of the kind given (see Ability), with `options` added to unshare(1)'s own,
// such as --monotonic=SECONDS for a time namespace. Where the user may have
// that namespace only inside a user namespace of its own, it is made there.
// Ask lacks(kind) first.
std::string in_namespace(Ability kind, std::string_view options = {});

// Why this readint cannot start with no descriptor to spare (a dynamic
// build's loader, or an emulator, opens files to start), or nullptr if it
// can.
const char* cannot_start_without_descriptors();

} // namespace harness
