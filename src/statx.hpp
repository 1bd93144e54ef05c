// The kernel's statx(2), which the C library may not declare.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

// struct statx, in the kernel's own layout.
struct Statx {
    uint32_t mask;
    uint32_t blksize;
    uint64_t attributes;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint16_t mode;
    uint16_t spare0;
    uint64_t ino;
    uint64_t size;
    uint64_t blocks;
    uint64_t attributes_mask;
    uint64_t times[8]; // atime, btime, ctime and mtime, 16 bytes each
    uint32_t rdev_major;
    uint32_t rdev_minor;
    uint32_t dev_major;
    uint32_t dev_minor;
    uint64_t mnt_id;
    uint32_t dio_mem_align;
    uint32_t dio_offset_align;
    uint64_t spare[12];
};
static_assert(sizeof(Statx) == 256 && offsetof(Statx, ino) == 32 && offsetof(Statx, dev_major) == 136 &&
    offsetof(Statx, dio_offset_align) == 156);

inline constexpr uint32_t statx_type = 0x1;
inline constexpr uint32_t statx_ino = 0x100;
inline constexpr uint32_t statx_dioalign = 0x2000;

// Answers from what the kernel holds already, never asking the file system:
// one that never answers cannot hold the call.
inline constexpr int at_statx_dont_sync = 0x4000;

// statx of an open descriptor: 0, or -1 with errno set.
inline int statx_of(int fd, int flags, uint32_t mask, Statx& about)
{
    return static_cast<int>(syscall(SYS_statx, fd, "", AT_EMPTY_PATH | flags, mask, &about));
}
