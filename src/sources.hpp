// The kinds of standard input, side by side. Each looks at the next bytes
// without taking them where it can, takes exactly what the conversion took,
// and owns what it sets up for that: the one loop that drives them all is
// read_int, in input.cpp.
//
// Each kind has the same five calls, each returning 0 or an errno (or
// taken_by_another, from a take):
//   start()                          set up, once, before the first look
//   look(Look&)                      the next bytes; size 0 at the end of input
//   take(const Look&, converted)     take the first `converted` bytes looked at,
//                                    or nothing where the input moved on since
//                                    (moved_on: the conversion starts over)
//   finish(error)                    undo what start set up; returns error, or
//                                    the errno of a failure here
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Bytes looked at: `size` of them at `data`.
struct Look {
    const char* data = nullptr;
    size_t size = 0;
};

// How much a look asks for: a pipe's default capacity, and large enough that
// the system calls of a long run of blank lines cost little next to the scan.
inline constexpr size_t block_size = size_t{64} * 1024;

// A regular file or block device keeps its offset in the open file
// description, which the next reader shares: read ahead in large blocks,
// then seek back to just after the number. Opened for direct I/O, it is read
// at offsets aligned as the file asks, and the offset set at the end.
class FileInput {
public:
    FileInput(int fd, char* buffer)
        : fd_(fd)
        , buffer_(buffer)
    {
    }
    int start() { return 0; }
    int look(Look& look);
    int take(const Look& look, size_t converted);
    int finish(int error) const;

private:
    int start_direct();

    int fd_;
    char* buffer_; // block_size bytes, aligned to block_size
    bool direct_ = false;
    off_t offset_ = 0; // where direct reads go on
    size_t align_ = 0; // of offsets and sizes, for direct I/O
};

// A pipe or FIFO cannot seek, and a read takes what it reads. tee(2) copies
// what waits in it into a private pipe without taking it, and that copy is
// what is looked at; then exactly the converted bytes are taken.
class PipeInput {
public:
    PipeInput(int fd, char* buffer, char* scratch)
        : fd_(fd)
        , buffer_(buffer)
        , scratch_(scratch)
    {
    }
    int start();
    int look(Look& look);
    int take(const Look& look, size_t converted);
    int finish(int error);

private:
    bool still_there(const Look& look, size_t converted);
    void widen();

    int fd_;
    char* buffer_;  // what is looked at
    char* scratch_; // what is taken, to be checked against it
    int copy_[2] = {-1, -1};
    int turn_ = -1;
    bool taken_any_ = false;
    bool widen_tried_ = false;
    int size_before_ = 0; // the capacity to give back, once widened
};

// A stream socket can be looked at with MSG_PEEK; then exactly the converted
// bytes are taken. Where whoever shares it set a peek offset (SO_PEEK_OFF),
// readint peeks from the front and leaves the offset as its takes move it.
class SocketInput {
public:
    SocketInput(int fd, char* buffer, char* scratch)
        : fd_(fd)
        , buffer_(buffer)
        , scratch_(scratch)
    {
    }
    int start();
    int look(Look& look);
    int take(const Look& look, size_t converted);
    int finish(int error);

private:
    int fd_;
    char* buffer_;
    char* scratch_;
    int turn_ = -1;
    int peek_offset_ = -1; // as found; -1 when not set
    size_t taken_ = 0;
};

// A terminal hands over a whole line and cannot be given back what was
// read: the rest of the line goes with the number, as a person at a shell
// expects. So does anything else that can neither seek nor peek.
class OtherInput {
public:
    OtherInput(int fd, char* buffer)
        : fd_(fd)
        , buffer_(buffer)
    {
    }
    int start() { return 0; }
    int look(Look& look);
    int take(const Look&, size_t) { return 0; } // already taken by the look
    int finish(int error) { return error; }

private:
    int fd_;
    char* buffer_;
};
