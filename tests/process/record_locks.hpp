// Record locks (fcntl(2)) of the tests' own, and everyone's locks of a
// file as the kernel shows them: the line of several readint on one input
// is kept in them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

// Locks, or with F_UNLCK lets go of, the bytes from `start` on, `length` of
// them (0: to the end), with `command`: F_SETLK, F_OFD_SETLK... Returns
// whether it could. Safe between fork and exec.
bool lock(int fd, int command, short type, off_t start, off_t length);

// A file, as the kernel tells one from another.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The file fd is open on; nothing for a closed descriptor.
std::optional<FileId> file_of(int fd);

// A lock someone holds of the bytes first to last.
struct RecordLock {
    pid_t pid = 0; // in the tests' PID namespace; -1 for one of an open file description
    off_t first = 0;
    off_t last = 0;
    bool write = false;
};

// Every record lock of the file, lowest first, as /proc/locks shows them;
// nothing where it cannot be read.
std::optional<std::vector<RecordLock>> record_locks(const FileId& file);

// Every record lock of the file fd is open on, lowest first: as
// /proc/locks shows them, or where it cannot be read, as F_GETLK does,
// which shows one holder of each byte, and none of the test's own.
std::vector<RecordLock> record_locks(int fd);

// "pid 12's read lock of 2^62+17", for a message.
std::string describe(const RecordLock& lock);

} // namespace harness
