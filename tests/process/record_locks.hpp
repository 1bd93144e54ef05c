// Record locks (fcntl(2)) of the tests' own, and everyone's locks of a
// file as the kernel shows them: the line of several readint on one input
// is kept in them.
#pragma once

#include "byte_locks.hpp"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

// A file, as the kernel tells one from another.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The file fd is open on; nothing for a closed descriptor.
std::optional<FileId> file_of(int fd);

// A lock someone holds of the bytes first to last of a file.
struct RecordLock {
    FileId file;
    pid_t pid = 0; // in the tests' PID namespace; -1 for one of an open file description
    off_t first = 0;
    off_t last = 0;
    bool write = false;
};

// The record locks of the file fd is open on, lowest first, as F_GETLK
// shows them: one holder of each byte locked, and none of the test's own.
std::vector<RecordLock> record_locks(int fd);

// Every record lock of every file, as /proc/locks shows them; nothing
// where it cannot be read. Every lock of the machine waits while it is
// read: for a report, not for a wait that looks again and again.
std::optional<std::vector<RecordLock>> every_record_lock();

// "pid 12's read lock of 2^62+17", for a message.
std::string describe(const RecordLock& lock);

} // namespace harness
