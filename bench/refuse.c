/* Runs a command with one system call refused, as a sandbox's seccomp
 * filter refuses it: the call fails with the error given, and nothing else
 * changes. bench/crowd wraps readers in it.
 *
 *   refuse CALL ERROR CMD [ARG]...
 *
 * CALL is ppoll (ppoll_time64 too, where there is one), fcntl:F_OFD_GETLK or fcntl:F_GETLK
 * (fcntl, and fcntl64 where there is one, with that command only). ERROR is
 * one of EPERM, EACCES, ENOSYS, EINVAL. Calls made through another ABI than
 * this program's own are let through: readint is built for this one.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) && !defined(__ILP32__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define NATIVE_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define NATIVE_ARCH AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define NATIVE_ARCH AUDIT_ARCH_S390X
#elif defined(__riscv) && __riscv_xlen == 64
#define NATIVE_ARCH AUDIT_ARCH_RISCV64
#else
#define NATIVE_ARCH 0 // unknown: refuse says so, and runs nothing
#endif

enum { most_calls = 2 };

struct call {
    const char* name;
    long numbers[most_calls]; // -1 where there is none
    long fcntl_command;       // where not -1, only fcntl with this command is refused
};

static const struct call calls[] = {
    {"ppoll",
        {SYS_ppoll,
#ifdef SYS_ppoll_time64
            SYS_ppoll_time64
#else
            -1
#endif
        },
        -1},
#ifdef SYS_fcntl64
#define FCNTL_CALLS                                                                                          \
    {                                                                                                        \
        SYS_fcntl, SYS_fcntl64                                                                               \
    }
#else
#define FCNTL_CALLS                                                                                          \
    {                                                                                                        \
        SYS_fcntl, -1                                                                                        \
    }
#endif
    {"fcntl:F_OFD_GETLK", FCNTL_CALLS, F_OFD_GETLK},
    {"fcntl:F_GETLK", FCNTL_CALLS, F_GETLK},
};

static const struct {
    const char* name;
    int value;
} errors[] = {{"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};

static int usage(void)
{
    (void)fprintf(stderr,
        "usage: refuse ppoll|fcntl:F_OFD_GETLK|fcntl:F_GETLK EPERM|EACCES|ENOSYS|EINVAL CMD [ARG]...\n");
    return 2;
}

// The low 32 bits of the call's second argument, as a BPF load reads them.
static unsigned second_argument_low(void)
{
    const unsigned at = (unsigned)offsetof(struct seccomp_data, args[1]);
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? at + 4 : at;
}

// The filter: a call of this ABI whose number is the call's (and, for
// fcntl, whose command is F_OFD_GETLK) fails with `error`; all else runs.
static size_t filter_of(const struct call* c, int error, struct sock_filter* into)
{
    unsigned numbers[most_calls];
    size_t count = 0;
    for (int i = 0; i < most_calls; ++i)
        if (c->numbers[i] >= 0)
            numbers[count++] = (unsigned)c->numbers[i];
    // The layout, so that every jump is known before it is written: the
    // arch and its check, the number and a check for each, a jump to allow,
    // then the refusal (after a look at the command), then allow.
    const size_t refusal = 3 + count + 1;
    const size_t allow = refusal + (c->fcntl_command >= 0 ? 3 : 1);
    size_t n = 0;
    into[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    into[n] = (struct sock_filter)BPF_JUMP(
        BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 0, (unsigned char)(allow - n - 1));
    ++n;
    into[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    for (size_t k = 0; k < count; ++k, ++n)
        into[n] = (struct sock_filter)BPF_JUMP(
            BPF_JMP | BPF_JEQ | BPF_K, numbers[k], (unsigned char)(refusal - n - 1), 0);
    into[n] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, (unsigned)(allow - n - 1), 0, 0);
    ++n;
    if (c->fcntl_command >= 0) {
        into[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, second_argument_low());
        into[n] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)c->fcntl_command, 0, 1);
        ++n;
    }
    into[n++] = (struct sock_filter)BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA));
    into[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return n;
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const struct call* c = NULL;
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i)
        if (strcmp(argv[1], calls[i].name) == 0)
            c = &calls[i];
    int error = 0;
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i)
        if (strcmp(argv[2], errors[i].name) == 0)
            error = errors[i].value;
    if (!c || error == 0)
        return usage();
    if (NATIVE_ARCH == 0) {
        (void)fprintf(stderr, "refuse: no seccomp architecture known for this machine\n");
        return 2;
    }
    struct sock_filter code[16];
    struct sock_fprog program = {.len = (unsigned short)filter_of(c, error, code), .filter = code};
    // No new privileges: what lets a plain user install a filter at all.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("refuse: installing the filter");
        return 2;
    }
    execvp(argv[3], &argv[3]);
    perror(argv[3]);
    return 127;
}
