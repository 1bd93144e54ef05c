// Descriptors readint opens for itself, and taking bytes it has looked at.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Not an errno: another reader took bytes of the input between readint's
// look at them and its take, so what it took is not what it converted.
inline constexpr int taken_by_another = -1;

// Not an errno either: the input moved on between a look and its take, and
// readint has taken none of it yet, so the conversion starts over.
inline constexpr int moved_on = -2;

// Moves a descriptor of our own above 2, closing the one given: were a
// standard stream closed, one of ours in its place would take what is meant
// to fail there. Returns the new descriptor, or -1 with errno set.
int above_stdio(int fd);

// Whether two runs of bytes are the same.
bool same(const char* a, const char* b, size_t size);

// Takes from fd the `size` bytes that readint looked at, `looked`, into
// `scratch`, and checks that they are those bytes. `take_now` is a read that
// takes at most what is there now and returns 0 when nothing is: the bytes
// looked at were there, so a shortfall means someone else took them, and
// waiting for others would take bytes that were never looked at.
// Returns 0, taken_by_another, or errno.
int take_checked(
    const char* looked, size_t size, char* scratch, ssize_t (*take_now)(int fd, char*, size_t), int fd);
