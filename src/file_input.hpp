// A regular file or block device as standard input.
#pragma once

#include "source.hpp"

#include <sys/types.h>

// It keeps its offset in the open file description, which the next reader
// shares: it is read ahead in large blocks, then the offset is set back to
// just after the number. Opened for direct I/O, it is read at offsets
// aligned as the file asks, and the offset set at the end.
class FileInput {
public:
    FileInput(int fd, char* buffer)
        : fd_(fd)
        , buffer_(buffer)
    {
    }
    int set_up() { return 0; }
    int look(Look& look);
    Take take(const Look& look, size_t converted);
    int tear_down() const;

private:
    int start_direct();

    int fd_;
    char* buffer_; // block_size bytes, aligned to block_size
    bool direct_ = false;
    off_t offset_ = 0; // where direct reads go on
    size_t align_ = 0; // of offsets and sizes, for direct I/O
};
