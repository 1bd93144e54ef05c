/* The least a process can do for readint's bytes: write the prompt, read
 * once, write a fixed report and exit, with raw x86-64 system calls and no C
 * library. Its start-up is the cost of starting any process at all.
 *
 * Build: cc -O2 -static -nostdlib -fno-stack-protector -fno-pie -no-pie floor.c
 */

static long call3(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

enum { sys_read = 0, sys_write = 1, sys_exit_group = 231 };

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
