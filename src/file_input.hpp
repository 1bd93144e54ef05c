// A regular file or block device as standard input.
#pragma once

#include "source.hpp"

#include <sys/types.h>

// It keeps its offset in the open file description, which the next reader
// shares. In its turn readint reads ahead in large blocks from where the
// offset stood, without moving it, and then sets it just after the number,
// unless someone moved it meanwhile. Opened for direct I/O, it is read at
// offsets aligned as the file asks. One that refuses to seek, or to be read
// at an offset, is read as a stream, a byte at a time, so that it gives up
// the number and the byte that ends it, and no more.
class FileInput {
public:
    FileInput(int fd, char* buffer)
        : fd_(fd)
        , buffer_(buffer)
    {
    }
    Result set_up();
    Result look(Look& look);
    Result take(const Look& look, size_t converted);
    Result tear_down() const;

private:
    Result start_direct();

    int fd_;
    char* buffer_;         // block_size bytes, aligned to buffer_alignment
    bool started_ = false; // whether start_ is known
    off_t start_ = 0;      // where the offset stood when the turn came
    off_t offset_ = 0;     // just after what is taken
    bool direct_ = false;
    bool stream_ = false; // read from where the offset stands, moving it
    size_t align_ = 0;    // of offsets and sizes, for direct I/O
};
