/* Runs commands many times, alternated (A B C A B C ...), each with standard
 * input from a file or through a pipe from cat, standard output to /dev/null,
 * and no shell in between. Prints, for each command, the median wall time,
 * minor page faults and peak RSS of a run, and its time as a ratio of the
 * first command's. A command that fails or is killed ends the whole run
 * with a message: a failure is never timed as if it had worked.
 *
 * Usage: drive RUNS file|pipe INPUT NAME=CMD [ARG...] -- NAME=CMD [ARG...] ...
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Each command gets its own arrays of samples, and run_once fills one slot of each per round by
   starting the child, reaping it and storing the clock and resource usage. The parsing in main
   cuts the argument vector into commands in place, so names and argument lists stay pointers into
   it. Medians are taken only after the last round, because taking one reorders the samples. */
enum { max_commands = 8 };

struct command {
    const char* name;
    char** argv;
    /* One slot per round in each array, indexed by the round number until median sorts it. */
    double* micros;
    double* faults;
    double* rss_kib;
};

static void die(const char* what)
{
    perror(what);
    exit(2);
}

static double now_micros(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* For 1 s and 500000000 ns this gives 1000000 + 500000 = 1500000 microseconds. */
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static pid_t start(char** argv, int in, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    /* The duplicates on 0 and 1 stay open across exec, while the originals, opened close-on-exec,
       do not leak into the child. */
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    if (error != 0) {
        /* posix_spawnp returns its error instead of setting errno, which perror reads. */
        errno = error;
        die(argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

static void finish(pid_t pid, const char* name, struct rusage* usage)
{
    int status;
    /* wait4 reports the usage of this one child, where getrusage would mix in all children reaped
       before. */
    if (wait4(pid, &status, 0, usage) < 0)
        die("wait4");
    if (WIFSIGNALED(status)) {
        (void)fprintf(stderr, "drive: %s was killed by signal %d\n", name, WTERMSIG(status));
        exit(2);
    }
    if (WEXITSTATUS(status) != 0) {
        (void)fprintf(stderr, "drive: %s exited with status %d\n", name, WEXITSTATUS(status));
        exit(2);
    }
}

static void run_once(struct command* c, int round, int through_pipe, const char* input, int null_out)
{
    struct rusage usage;
    const double began = now_micros();
    if (through_pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            die("pipe2");
        const int file = open(input, O_RDONLY | O_CLOEXEC);
        if (file < 0)
            die(input);
        char* cat[] = {"cat", (char*)input, NULL};
        const pid_t feeder = start(cat, file, ends[1]);
        const pid_t pid = start(c->argv, ends[0], null_out);
        close(ends[0]);
        /* The parent's copy of the write end must go before the wait: while it is open, the
           command never sees end of file and finish would block. */
        close(ends[1]);
        close(file);
        finish(pid, c->name, &usage);
        struct rusage ignored;
        finish(feeder, "cat", &ignored);
    } else {
        const int file = open(input, O_RDONLY | O_CLOEXEC);
        if (file < 0)
            die(input);
        const pid_t pid = start(c->argv, file, null_out);
        close(file);
        finish(pid, c->name, &usage);
    }
    /* Through a pipe, the time also covers reaping cat; faults and RSS are the command's alone. */
    c->micros[round] = now_micros() - began;
    /* Minor and major faults are added together. */
    c->faults[round] = (double)usage.ru_minflt + (double)usage.ru_majflt;
    c->rss_kib[round] = (double)usage.ru_maxrss;
}

static int by_value(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    /* Gives -1, 0 or 1; a difference cast to int would make 0.4 and 0.9 look equal. */
    return (x > y) - (x < y);
}

static double median(double* values, int count)
{
    qsort(values, (size_t)count, sizeof *values, by_value);
    /* Five values give values[2]; four give the mean of values[1] and values[2]. */
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv)
{
    if (argc < 5) {
        (void)fprintf(
            stderr, "usage: drive RUNS file|pipe INPUT NAME=CMD [ARG...] [-- NAME=CMD [ARG...]]...\n");
        return 2;
    }
    char* end = NULL;
    const long runs_asked = strtol(argv[1], &end, 10);
    /* An empty RUNS parses as 0 and fails the lower bound; trailing characters fail the first
       test. */
    if (*end != '\0' || runs_asked < 1 || runs_asked > 1000000) {
        (void)fprintf(stderr, "drive: RUNS must be a number from 1 to 1000000, not %s\n", argv[1]);
        return 2;
    }
    const int runs = (int)runs_asked;
    const int through_pipe = strcmp(argv[2], "pipe") == 0;
    const char* input = argv[3];
    struct command commands[max_commands];
    int count = 0;
    for (int i = 4; i < argc && count < max_commands;) {
        struct command* c = &commands[count++];
        char* eq = strchr(argv[i], '=');
        if (!eq) {
            (void)fprintf(stderr, "drive: %s: want NAME=CMD\n", argv[i]);
            return 2;
        }
        *eq = '\0';
        c->name = argv[i];
        /* The slot now holds CMD alone, so it serves as the child's argv[0]. */
        argv[i] = eq + 1;
        c->argv = &argv[i];
        while (i < argc && strcmp(argv[i], "--") != 0)
            ++i;
        if (i < argc)
            argv[i++] = NULL;
        c->micros = calloc((size_t)runs, sizeof(double));
        c->faults = calloc((size_t)runs, sizeof(double));
        c->rss_kib = calloc((size_t)runs, sizeof(double));
        if (!c->micros || !c->faults || !c->rss_kib)
            die("calloc");
    }
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_out < 0)
        die("/dev/null");
    for (int round = 0; round < runs; ++round)
        for (int i = 0; i < count; ++i)
            run_once(&commands[i], round, through_pipe, input, null_out);

    /* The argument check guarantees a first command, so this slot is filled. */
    const double base = median(commands[0].micros, runs);
    printf("%-14s %12s %8s %10s %10s\n", "command", "median us", "ratio", "faults", "max RSS KiB");
    for (int i = 0; i < count; ++i) {
        struct command* c = &commands[i];
        const double t = i == 0 ? base : median(c->micros, runs);
        printf("%-14s %12.1f %8.2f %10.0f %10.0f\n", c->name, t, t / base, median(c->faults, runs),
            median(c->rss_kib, runs));
    }
    return 0;
}
