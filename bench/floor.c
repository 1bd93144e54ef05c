/* The least a process can do for readint's bytes: write the prompt, read
 * once, write a fixed report and exit, with raw system calls and no C
 * library. Its start-up is the cost of starting any process at all.
 *
 * It knows the system calls of x86-64, i386, aarch64, 32-bit ARM, riscv64
 * and s390x; elsewhere it does not compile, and bench/CMakeLists.txt leaves
 * it out.
 *
 * Build: cc -O2 -static -nostdlib -fno-stack-protector -fno-pie -no-pie floor.c
 * (and, for riscv64, -Wl,--no-relax: nothing here sets up the global pointer)
 */

#if defined(__x86_64__)
enum { sys_read = 0, sys_write = 1, sys_exit_group = 231 };
static long call3(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}
#elif defined(__i386__)
enum { sys_read = 3, sys_write = 4, sys_exit_group = 252 };
static long call3(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}
#elif defined(__aarch64__)
enum { sys_read = 63, sys_write = 64, sys_exit_group = 94 };
static long call3(long number, long a, long b, long c)
{
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
#elif defined(__arm__)
enum { sys_read = 3, sys_write = 4, sys_exit_group = 248 };
static long call3(long number, long a, long b, long c)
{
    register long r7 __asm__("r7") = number;
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r2 __asm__("r2") = c;
    __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2) : "memory");
    return r0;
}
#elif defined(__riscv) && __riscv_xlen == 64
enum { sys_read = 63, sys_write = 64, sys_exit_group = 94 };
static long call3(long number, long a, long b, long c)
{
    register long a7 __asm__("a7") = number;
    register long a0 __asm__("a0") = a;
    register long a1 __asm__("a1") = b;
    register long a2 __asm__("a2") = c;
    __asm__ volatile("ecall" : "+r"(a0) : "r"(a7), "r"(a1), "r"(a2) : "memory");
    return a0;
}
#elif defined(__s390x__)
enum { sys_read = 3, sys_write = 4, sys_exit_group = 248 };
static long call3(long number, long a, long b, long c)
{
    register long r1 __asm__("r1") = number;
    register long r2 __asm__("r2") = a;
    register long r3 __asm__("r3") = b;
    register long r4 __asm__("r4") = c;
    __asm__ volatile("svc 0" : "+r"(r2) : "r"(r1), "r"(r3), "r"(r4) : "memory");
    return r2;
}
#else
#error "no system calls known for this machine"
#endif

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the entry point itself */
void _start(void)
{
    static const char prompt[] = "Enter an integer:";
    static const char report[] = "n = 42\n";
    char buf[64];
    call3(sys_write, 1, (long)prompt, sizeof prompt - 1);
    call3(sys_read, 0, (long)buf, sizeof buf);
    call3(sys_write, 1, (long)report, sizeof report - 1);
    call3(sys_exit_group, 0, 0, 0);
    for (;;) {}
}
