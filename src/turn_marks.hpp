// The marks of an input's turn, in one place for readint and its tests.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// The name the holder binds: an abstract socket address, which leaves no
// file, made from the input's device and inode, which tell it apart from
// every other pipe and socket alive. Returns the address's length, or 0 if
// it does not fit.
inline socklen_t turn_name(dev_t device, ino_t inode, sockaddr_un& name)
{
    name = {};
    name.sun_family = AF_UNIX;
    // The first byte stays 0: that makes the name abstract.
    const int length = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "readint/input/%llx:%llx",
        static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode));
    if (length < 0 || static_cast<size_t>(length) >= sizeof name.sun_path - 1)
        return 0;
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
}

// Where the holder locks a byte of the input for reading, which only a
// reader of the input can do: far beyond any offset that readint's kinds of
// input could mean, and a byte of its own for each holder, so that a lock
// that has not gone yet hides no other.
inline constexpr off_t turn_locks = off_t{1} << 62;
inline constexpr off_t turn_lock_span = off_t{1} << 40;
