// Reading a regular file or block device, and setting its offset after the number.
#include "file_input.hpp"

#include "plain_input.hpp"
#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What statx(2) gives with STATX_DIOALIGN, as far as readint needs it: the
// C library may not have statx, so its layout is the kernel's own.
struct StatxDio {
    uint32_t mask;
    uint32_t unused[37];
    uint32_t dio_mem_align;
    uint32_t dio_offset_align;
    uint64_t spare[12];
};
static_assert(sizeof(StatxDio) == 256 && offsetof(StatxDio, dio_offset_align) == 156);
constexpr uint32_t statx_dioalign = 0x2000;

bool usable(size_t align) { return align > 0 && align <= block_size && (align & (align - 1)) == 0; }

// The alignment direct I/O on fd asks for: what the kernel says, where it
// says it; else a block device's logical block size; else the file's block.
// 0 when none of them is usable.
size_t direct_alignment(int fd)
{
    StatxDio dio{};
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, statx_dioalign, &dio) == 0 &&
        (dio.mask & statx_dioalign) != 0) {
        if (dio.dio_mem_align > buffer_alignment)
            return 0;
        const size_t align =
            dio.dio_offset_align > dio.dio_mem_align ? dio.dio_offset_align : dio.dio_mem_align;
        if (usable(align))
            return align;
    }
    struct stat about {};
    if (fstat(fd, &about) != 0)
        return 0;
    int logical = 0;
    if (S_ISBLK(about.st_mode) && ioctl(fd, BLKSSZGET, &logical) == 0 && usable(static_cast<size_t>(logical)))
        return static_cast<size_t>(logical);
    return usable(static_cast<size_t>(about.st_blksize)) ? static_cast<size_t>(about.st_blksize) : 0;
}

} // namespace

// Direct I/O refuses a read at an offset that is not aligned, as the last
// reader may have left it. Ok once fd is read by aligned blocks; else the
// read's EINVAL stands, or the errno of the call that failed.
Result FileInput::start_direct()
{
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0)
        return failed(errno);
    align_ = direct_alignment(fd_);
    if ((flags & O_DIRECT) == 0 || align_ == 0)
        return failed(EINVAL);
    direct_ = true;
    return {};
}

// The offset is noted in the turn, where the reader before has set it. A
// file with no offset to note is a stream.
Result FileInput::set_up()
{
    start_ = lseek(fd_, 0, SEEK_CUR);
    if (start_ < 0) {
        stream_ = errno == ESPIPE;
        return stream_ ? Result{} : failed(errno);
    }
    started_ = true;
    offset_ = start_;
    return {};
}

Result FileInput::look(Look& look)
{
    if (stream_)
        return read_look(fd_, buffer_, 1, look);
    for (;;) {
        const off_t skip = direct_ ? offset_ % static_cast<off_t>(align_) : 0;
        const ssize_t got =
            repeat_until_ready(fd_, POLLIN, [&] { return pread(fd_, buffer_, block_size, offset_ - skip); });
        if (got >= 0) {
            look = {buffer_ + skip, got > skip ? static_cast<size_t>(got - skip) : 0};
            return {};
        }
        // Only before anything counts on the offset: a file refuses every
        // read at an offset, or none.
        if (errno == ESPIPE && !direct_ && offset_ == start_) {
            stream_ = true;
            return read_look(fd_, buffer_, 1, look);
        }
        if (errno != EINVAL || direct_)
            return failed(errno);
        if (const Result started = start_direct(); !started.ok())
            return started;
    }
}

Result FileInput::take(const Look&, size_t converted)
{
    offset_ += static_cast<off_t>(converted);
    return {};
}

// The offset is set, never moved by a difference, so that nothing a reader
// outside the line does meanwhile drives it below zero or past what readint
// took. Where it no longer stands where readint found it, such a reader has
// read or moved it: its offset stays, and readint's number does not count.
Result FileInput::tear_down() const
{
    Result ended;
    if (started_ && !stream_) {
        const off_t now = lseek(fd_, 0, SEEK_CUR);
        if (now == start_)
            ended = lseek(fd_, offset_, SEEK_SET) < 0 ? failed(errno) : Result{};
        else
            ended = now < 0 ? failed(errno) : Result{Status::another_reader};
    }
    return ended;
}
