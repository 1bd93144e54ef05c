#include "failing_call.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

namespace harness {

namespace {

// The audit architecture of this machine's system calls, which a seccomp
// filter must check before it trusts a system call number.
#if defined(__x86_64__)
constexpr unsigned this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_architecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned this_architecture = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned this_architecture = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned this_architecture = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr unsigned this_architecture = AUDIT_ARCH_S390X;
#endif

// The low 32 bits of an argument, where a descriptor or a command is.
constexpr std::uint32_t argument(std::size_t n)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + n * sizeof(std::uint64_t) +
        (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(std::uint32_t)));
}

} // namespace

bool install(const FailingCall& call)
{
    // Where any second argument will do, the comparison is of the first
    // with itself.
    const bool any_second = call.second < 0;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_architecture, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.fd), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(any_second ? 0 : 1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
            static_cast<std::uint32_t>(any_second ? call.fd : static_cast<int>(call.second)), 0, 1),
        BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

} // namespace harness
