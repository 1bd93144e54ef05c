// Reading a regular file or block device, and setting its offset back.
#include "file_input.hpp"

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
// reader may have left it. Returns 0 once fd is read by aligned blocks from
// where it stands, else EINVAL or the errno of the call that failed.
int FileInput::start_direct()
{
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0)
        return errno;
    align_ = direct_alignment(fd_);
    if ((flags & O_DIRECT) == 0 || align_ == 0)
        return EINVAL;
    offset_ = lseek(fd_, 0, SEEK_CUR);
    if (offset_ < 0)
        return errno;
    direct_ = true;
    return 0;
}

int FileInput::look(Look& look)
{
    if (!direct_) {
        const ssize_t got = repeat_until_ready(fd_, POLLIN, [&] { return read(fd_, buffer_, block_size); });
        if (got >= 0) {
            look = {buffer_, static_cast<size_t>(got)};
            return 0;
        }
        if (errno != EINVAL)
            return errno;
        if (const int error = start_direct(); error != 0)
            return error;
    }
    const off_t skip = offset_ % static_cast<off_t>(align_);
    const ssize_t got =
        repeat_until_ready(fd_, POLLIN, [&] { return pread(fd_, buffer_, block_size, offset_ - skip); });
    if (got < 0)
        return errno;
    look = {buffer_ + skip, got > skip ? static_cast<size_t>(got - skip) : 0};
    return 0;
}

Take FileInput::take(const Look& look, size_t converted)
{
    if (direct_) {
        offset_ += static_cast<off_t>(converted);
        return {};
    }
    if (converted == look.size)
        return {};
    if (lseek(fd_, -static_cast<off_t>(look.size - converted), SEEK_CUR) < 0)
        return failed(errno);
    return {};
}

// Direct reads leave the offset alone: it is set here, just after the number.
int FileInput::tear_down() const { return direct_ && lseek(fd_, offset_, SEEK_SET) < 0 ? errno : 0; }
