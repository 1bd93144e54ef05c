/* Drives crowds of readers on one input, black-box, and says how each run
 * ended: with a number of its own, with a wrong value and status 0, with a
 * failure, or not at all, killed after a limit and counted as hung. It also
 * measures what a crowd costs while it waits. bench/crowd runs it, row by
 * row, and makes the tables.
 *
 *   crowd run [OPTION]... WEIGHT CMD [ARG]... [-- WEIGHT CMD [ARG]...]...
 *   crowd timens max|min CMD [ARG]...
 *   crowd clocks
 *
 * run: each round starts the readers held at a gate, each with standard
 * input on the round's input and standard output captured, opens the gate
 * for all at once, then feeds them the numbers 100000, 100001, ..., one per
 * reader, each followed by a blank (a line feed with -N), in pieces of 1 to
 * 6 bytes. Reader i runs the variant at i modulo the sum of the weights,
 * counted along the variants, so "9 A -- 1 B" makes every tenth a B. The
 * options:
 *   -s SOURCE  pipe, fifo, unix (a stream socket pair), tcp (over loopback),
 *              packets (a pipe in packet mode); default pipe
 *   -n COUNT   readers (default 200); -r COUNT rounds (default 1)
 *   -l SECONDS how long the readers may take after the last byte is due,
 *              before those left are killed and counted as hung (default 20)
 *   -p MICROS  between two pieces (default 1000)
 *   -k COUNT   readers killed (SIGKILL) at random moments in each round;
 *              their runs are not counted
 *   -S         SIGSTOP and SIGCONT at random readers through the round
 *   -L LOCK    someone else's lock of the input (a FIFO) in each round:
 *              writer (user 65534, who may only write it, locks the byte at
 *              2^62 for writing, for 1 s), whole (a reader's read lock of
 *              all of it, for 1 s), top (a reader's read lock of the byte
 *              at 2^63-2, for 1 s), flock (flock(2), exclusive, through the
 *              round)
 *   -f         every number in the input before the gate opens, at once
 *   -w SECONDS the readers wait on the empty input so long, then get their
 *              numbers; the CPU they used in the wait is measured
 *   -t SECONDS the readers wait, and get one number a second so long, then
 *              the rest; the CPU they used in those seconds is measured
 *   -W SECONDS settling time after the gate, before -w or -t (default 1)
 *   -N         one number a line
 *   -e FILE    where the readers' standard error goes (default /dev/null)
 * It prints one line of NAME=VALUE: the counts over all rounds, the median
 * and longest wall time of a round, when its last piece was due, the CPU of
 * all readers together, and for -w and -t the CPU used in the measured
 * seconds.
 *
 * timens: runs CMD in a new time namespace whose monotonic and boot-time
 * clocks stand at the largest value the kernel allows (max), or at 0 (min).
 * clocks: prints those two clocks, as a process here sees them.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_variants = 16, report_size = 64, first_number = 100000, nobody = 65534 };

enum source { source_pipe, source_fifo, source_unix, source_tcp, source_packets };
enum lock { lock_none, lock_writer, lock_whole, lock_top, lock_flock };

struct variant {
    int weight;
    char** argv;
};

struct options {
    enum source source;
    enum lock lock;
    int readers;
    int rounds;
    double limit;
    double pace;
    int kills;
    bool storm;
    bool prefill;
    bool lines;
    double wait;
    double trickle;
    double settle;
    const char* errors;
    struct variant variants[max_variants];
    int variant_count;
    int weights;
};

// One round's input: the end the readers get, or the FIFO they open, and
// the end it is fed through.
struct input {
    enum source source;
    int readers_end;
    int feed;
    char fifo[PATH_MAX];
};

struct reader {
    pid_t pid; // and its process group: wrappers and all
    int out;
    bool done;
    bool kill_sent;
    bool hung;
    double stopped_until; // 0 when running
    int status;
    double cpu; // seconds, once done
    double ended;
    char report[report_size];
    size_t report_length;
};

// A piece of what the round's input is fed, and when it is due.
struct chunk {
    size_t from, to;
    double due; // seconds after the gate
};

struct tally {
    long runs, wrong, parts, twice, never, failed, hung, killed, tails;
    double cpu;
    double window_cpu, window;
    bool from_schedstat; // else from clock ticks
    double* walls;
    int rounds;
    double fed; // seconds from the gate to the last piece's time
};

struct rng {
    uint64_t state;
};

static void die(const char* what)
{
    perror(what);
    exit(2);
}

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static uint64_t next_random(struct rng* r)
{
    r->state ^= r->state << 13;
    r->state ^= r->state >> 7;
    r->state ^= r->state << 17;
    return r->state;
}

static double uniform(struct rng* r, double from, double to)
{
    return from + (to - from) * (double)(next_random(r) >> 11) / (double)(UINT64_C(1) << 53);
}

static double number_arg(const char* text, double least, double most, const char* what)
{
    char* end = NULL;
    errno = 0;
    const double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || value < least || value > most) {
        (void)fprintf(stderr, "crowd: %s must be from %g to %g, not %s\n", what, least, most, text);
        exit(2);
    }
    return value;
}

// The place of name among count names, which are an enum's in order.
static int named(const char* name, const char* const* names, int count, const char* what)
{
    for (int i = 0; i < count; ++i)
        if (strcmp(name, names[i]) == 0)
            return i;
    (void)fprintf(stderr, "crowd: no %s %s\n", what, name);
    exit(2);
}

static enum source source_named(const char* name)
{
    static const char* const names[] = {"pipe", "fifo", "unix", "tcp", "packets"};
    return (enum source)named(name, names, (int)(sizeof names / sizeof names[0]), "source");
}

static enum lock lock_named(const char* name)
{
    static const char* const names[] = {"none", "writer", "whole", "top", "flock"};
    return (enum lock)named(name, names, (int)(sizeof names / sizeof names[0]), "lock");
}

static struct options parse_options(int argc, char** argv)
{
    struct options o = {
        .readers = 200, .rounds = 1, .limit = 20, .pace = 1e-3, .settle = 1, .errors = "/dev/null"};
    int opt;
    while ((opt = getopt(argc, argv, "+s:n:r:l:p:k:SL:fw:t:W:Ne:")) != -1) {
        switch (opt) {
        case 's':
            o.source = source_named(optarg);
            break;
        case 'n':
            o.readers = (int)number_arg(optarg, 1, 5000, "-n");
            break;
        case 'r':
            o.rounds = (int)number_arg(optarg, 1, 100000, "-r");
            break;
        case 'l':
            o.limit = number_arg(optarg, 0.1, 3600, "-l");
            break;
        case 'p':
            o.pace = number_arg(optarg, 0, 1e6, "-p") / 1e6;
            break;
        case 'k':
            o.kills = (int)number_arg(optarg, 0, 5000, "-k");
            break;
        case 'S':
            o.storm = true;
            break;
        case 'L':
            o.lock = lock_named(optarg);
            break;
        case 'f':
            o.prefill = true;
            break;
        case 'w':
            o.wait = number_arg(optarg, 0.1, 3600, "-w");
            break;
        case 't':
            o.trickle = number_arg(optarg, 1, 3600, "-t");
            break;
        case 'W':
            o.settle = number_arg(optarg, 0, 60, "-W");
            break;
        case 'N':
            o.lines = true;
            break;
        case 'e':
            o.errors = optarg;
            break;
        default:
            exit(2);
        }
    }
    if (o.lock != lock_none)
        o.source = source_fifo;
    for (int i = optind; i < argc;) {
        if (o.variant_count == max_variants) {
            (void)fprintf(stderr, "crowd: at most %d variants\n", max_variants);
            exit(2);
        }
        struct variant* v = &o.variants[o.variant_count++];
        v->weight = (int)number_arg(argv[i], 1, 1000, "a variant's weight");
        v->argv = &argv[++i];
        while (i < argc && strcmp(argv[i], "--") != 0)
            ++i;
        if (i < argc)
            argv[i++] = NULL;
        if (v->argv[0] == NULL) {
            (void)fprintf(stderr, "crowd: a variant without a command\n");
            exit(2);
        }
        o.weights += v->weight;
    }
    if (o.variant_count == 0) {
        (void)fprintf(
            stderr, "usage: crowd run [OPTION]... WEIGHT CMD [ARG]... [-- WEIGHT CMD [ARG]...]...\n");
        exit(2);
    }
    return o;
}

static char** variant_of(const struct options* o, int reader)
{
    int at = reader % o->weights;
    for (int i = 0;; ++i) {
        if (at < o->variants[i].weight)
            return o->variants[i].argv;
        at -= o->variants[i].weight;
    }
}

// "100000 100001 ... \n", or a number a line: every number is followed by
// the byte that ends it.
static char* numbers_text(int count, bool lines, size_t* size)
{
    char* text = malloc((size_t)count * 8 + 2);
    if (!text)
        die("malloc");
    size_t at = 0;
    for (int i = 0; i < count; ++i)
        at += (size_t)sprintf(text + at, "%d%c", first_number + i, lines ? '\n' : ' ');
    if (!lines)
        text[at++] = '\n';
    *size = at;
    return text;
}

// The chunks a round is fed in, and when each is due.
static struct chunk* schedule(const struct options* o, const char* text, size_t size, size_t* count)
{
    struct chunk* chunks = calloc(size + 2, sizeof *chunks);
    if (!chunks)
        die("calloc");
    size_t n = 0;
    if (o->prefill) {
        // Fed before the gate opens.
    } else if (o->wait > 0 || o->trickle > 0) {
        size_t at = 0;
        for (int k = 0; k < (int)o->trickle && at < size; ++k) {
            const char* end = memchr(text + at, o->lines ? '\n' : ' ', size - at);
            const size_t to = end ? (size_t)(end - text) + 1 : size;
            chunks[n++] = (struct chunk){at, to, o->settle + k};
            at = to;
        }
        if (at < size)
            chunks[n++] = (struct chunk){at, size, o->settle + o->wait + o->trickle};
    } else {
        // Pieces of 1 to 6 bytes, so that a number is often half there.
        for (size_t at = 0, piece = 1; at < size; at += piece, piece = piece % 6 + 1) {
            chunks[n] = (struct chunk){at, at + piece < size ? at + piece : size, o->pace * (double)n};
            ++n;
        }
    }
    *count = n;
    return chunks;
}

static void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        die("O_NONBLOCK");
}

static struct input open_input(enum source source, const char* dir, mode_t fifo_mode)
{
    struct input in = {.source = source, .readers_end = -1, .feed = -1};
    int ends[2];
    switch (source) {
    case source_pipe:
    case source_packets:
        if (pipe2(ends, O_CLOEXEC | (source == source_packets ? O_DIRECT : 0)) != 0)
            die("pipe2");
        in.readers_end = ends[0];
        in.feed = ends[1];
        break;
    case source_fifo:
        (void)snprintf(in.fifo, sizeof in.fifo, "%s/fifo", dir);
        if (mkfifo(in.fifo, 0600) != 0 || chmod(in.fifo, fifo_mode) != 0)
            die(in.fifo);
        // Held open for reading too, so that the FIFO never lacks a reader.
        in.readers_end = open(in.fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        in.feed = open(in.fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (in.readers_end < 0 || in.feed < 0)
            die(in.fifo);
        break;
    case source_unix:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            die("socketpair");
        in.readers_end = ends[0];
        in.feed = ends[1];
        break;
    case source_tcp: {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
        socklen_t size = sizeof at;
        if (listener < 0 || bind(listener, (struct sockaddr*)&at, size) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, (struct sockaddr*)&at, &size) != 0)
            die("listening on loopback");
        in.feed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (in.feed < 0 || connect(in.feed, (struct sockaddr*)&at, size) != 0)
            die("connecting over loopback");
        in.readers_end = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (in.readers_end < 0)
            die("accept4");
        close(listener);
        // Each piece its own segment, as it was written.
        const int one = 1;
        (void)setsockopt(in.feed, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        break;
    }
    }
    set_nonblocking(in.feed);
    return in;
}

static void close_input(struct input* in)
{
    close(in->feed);
    close(in->readers_end);
    if (in->source == source_fifo)
        (void)unlink(in->fifo);
}

// Writes all of bytes before the gate, waiting at most limit seconds.
static void feed_all(int fd, const char* bytes, size_t size, double limit)
{
    const double give_up = now_s() + limit;
    for (size_t at = 0; at < size;) {
        const ssize_t put = write(fd, bytes + at, size - at);
        if (put > 0) {
            at += (size_t)put;
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR)
            die("feeding the input");
        if (now_s() > give_up) {
            (void)fprintf(stderr, "crowd: the input takes no more bytes\n");
            exit(2);
        }
        struct pollfd p = {.fd = fd, .events = POLLOUT};
        (void)poll(&p, 1, 100);
    }
}

// Someone else holding a lock of the input, from before the gate: a child
// that takes it, says so on ready, and lets it go when release closes.
struct holder {
    pid_t pid;
    int release;
};

static void hold_lock(enum lock lock, const char* fifo, int ready, int release)
{
    const bool writer = lock == lock_writer;
    if (writer && (setgroups(0, NULL) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
        _exit(3);
    const int fd = open(fifo, (writer ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
    if (fd < 0)
        _exit(4);
    struct flock l = {.l_whence = SEEK_SET};
    if (lock == lock_writer) {
        l.l_type = F_WRLCK;
        l.l_start = (off_t)1 << 62;
        l.l_len = 1;
    } else if (lock == lock_whole) {
        l.l_type = F_RDLCK; // l_start 0, l_len 0: all of it
    } else if (lock == lock_top) {
        l.l_type = F_RDLCK;
        l.l_start = INT64_MAX - 1;
        l.l_len = 1;
    }
    if (lock == lock_flock ? flock(fd, LOCK_EX) != 0 : fcntl(fd, F_SETLK, &l) != 0)
        _exit(5);
    if (write(ready, "!", 1) != 1)
        _exit(6);
    char byte;
    while (read(release, &byte, 1) < 0 && errno == EINTR) {}
    if (lock != lock_flock) {
        l.l_type = F_UNLCK;
        (void)fcntl(fd, F_SETLK, &l);
    }
    _exit(0);
}

// Kills a child that is not a reader and reaps it, waiting at most 5 s.
static int end_child(pid_t pid)
{
    (void)kill(pid, SIGKILL);
    int status = -1;
    for (int tries = 0; tries < 500 && waitpid(pid, &status, WNOHANG) == 0; ++tries) {
        const struct timespec pause = {0, 10000000};
        (void)nanosleep(&pause, NULL);
    }
    return status;
}

static struct holder start_holder(enum lock lock, const struct input* in, const sigset_t* old_mask)
{
    struct holder h = {.pid = -1, .release = -1};
    if (lock == lock_none)
        return h;
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
        die("pipe2");
    h.pid = fork();
    if (h.pid < 0)
        die("fork");
    if (h.pid == 0) {
        (void)sigprocmask(SIG_SETMASK, old_mask, NULL);
        close(ready[0]);
        close(release[1]);
        hold_lock(lock, in->fifo, ready[1], release[0]);
    }
    close(ready[1]);
    close(release[0]);
    h.release = release[1];
    struct pollfd p = {.fd = ready[0], .events = POLLIN};
    char byte;
    if (poll(&p, 1, 5000) != 1 || read(ready[0], &byte, 1) != 1) {
        const int status = end_child(h.pid);
        (void)fprintf(stderr, "crowd: the lock's holder could not take it (status %d)\n",
            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        exit(2);
    }
    close(ready[0]);
    return h;
}

static void release_lock(struct holder* h)
{
    if (h->release >= 0)
        close(h->release);
    h->release = -1;
}

static void end_holder(struct holder* h)
{
    release_lock(h);
    if (h->pid > 0)
        (void)end_child(h->pid);
    h->pid = -1;
}

struct start {
    const struct input* in;
    int gate;
    int gate_open_end;
    int errors;
    const sigset_t* old_mask;
    struct rlimit descriptors; // as the readers' caller had it
};

static void become_reader(const struct start* s, char** argv, int out[2])
{
    (void)setpgid(0, 0);
    // Should the driver die, its readers go with it, even stopped ones.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(s->gate_open_end);
    (void)signal(SIGPIPE, SIG_DFL);
    (void)sigprocmask(SIG_SETMASK, s->old_mask, NULL);
    (void)setrlimit(RLIMIT_NOFILE, &s->descriptors);
    int in = s->in->readers_end;
    if (s->in->source == source_fifo)
        in = open(s->in->fifo, O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(s->errors, 2) < 0)
        _exit(126);
    char byte;
    while (read(s->gate, &byte, 1) < 0 && errno == EINTR) {}
    execvp(argv[0], argv);
    _exit(127);
}

static void start_reader(struct reader* r, const struct start* s, char** argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        die("pipe2");
    *r = (struct reader){.pid = fork(), .out = out[0]};
    if (r->pid < 0)
        die("fork");
    if (r->pid == 0)
        become_reader(s, argv, out);
    // Set here too, so that its group is there before any signal to it.
    (void)setpgid(r->pid, r->pid);
    close(out[1]);
    set_nonblocking(r->out);
}

static void read_report(struct reader* r)
{
    for (;;) {
        char bytes[report_size];
        const ssize_t got = read(r->out, bytes, sizeof bytes);
        if (got <= 0)
            break;
        const size_t room = sizeof r->report - 1 - r->report_length;
        const size_t kept = (size_t)got < room ? (size_t)got : room;
        memcpy(r->report + r->report_length, bytes, kept);
        r->report_length += kept;
    }
    r->report[r->report_length] = '\0';
    close(r->out);
    r->out = -1;
}

static double cpu_of(const struct rusage* u)
{
    return (double)u->ru_utime.tv_sec + (double)u->ru_utime.tv_usec / 1e6 + (double)u->ru_stime.tv_sec +
        (double)u->ru_stime.tv_usec / 1e6;
}

// Reaps every child that has ended, readers and holders alike; the rest of
// an ended reader's process group goes with it.
static int reap(struct reader* readers, int count, pid_t* holder)
{
    int reaped = 0;
    for (;;) {
        siginfo_t info = {0};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return reaped;
        const pid_t pid = info.si_pid;
        struct reader* r = NULL;
        for (int i = 0; i < count && !r; ++i)
            if (readers[i].pid == pid && !readers[i].done)
                r = &readers[i];
        if (r)
            (void)kill(-pid, SIGKILL);
        int status = 0;
        struct rusage usage;
        if (wait4(pid, &status, 0, &usage) != pid)
            die("wait4");
        if (!r) {
            if (pid == *holder)
                *holder = -1; // gone: its pid may be another process's by now
            continue;
        }
        r->done = true;
        r->status = status;
        r->cpu = cpu_of(&usage);
        r->ended = now_s();
        read_report(r);
        ++reaped;
    }
}

static int running_reader(struct reader* readers, int count, struct rng* rng, bool unstopped)
{
    const int from = (int)(next_random(rng) % (uint64_t)count);
    for (int k = 0; k < count; ++k) {
        const int i = (from + k) % count;
        if (!readers[i].done && !readers[i].kill_sent && !(unstopped && readers[i].stopped_until > 0))
            return i;
    }
    return -1;
}

static int by_group(const void* a, const void* b)
{
    const pid_t x = *(const pid_t*)a, y = *(const pid_t*)b;
    return (x > y) - (x < y);
}

static bool read_text(const char* path, char* into, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = read(fd, into, size - 1);
    close(fd);
    if (got <= 0)
        return false;
    into[got] = '\0';
    return true;
}

// The numbers of /proc/PID/stat after the process's name and state, from
// its 4th field on, as many as there are up to `most`.
enum { stat_group = 1, stat_user = 10, stat_system, stat_children_user, stat_children_system, stat_used };

static int stat_numbers(const char* stat, long long* into, int most)
{
    const char* at = strrchr(stat, ')');
    if (!at || at[1] != ' ' || at[2] == '\0')
        return 0;
    at += 3;
    int n = 0;
    for (; n < most; ++n) {
        char* end = NULL;
        errno = 0;
        into[n] = strtoll(at, &end, 10);
        if (end == at || errno != 0)
            break;
        at = end;
    }
    return n;
}

// The CPU, in seconds, that the readers used up to now: the ended as their
// rusage says, the others as the kernel counts the processes of their groups
// (/proc/PID/schedstat, or in clock ticks /proc/PID/stat).
static double cpu_so_far(const struct reader* readers, int count, bool* from_schedstat)
{
    double total = 0;
    pid_t* groups = calloc((size_t)count, sizeof *groups);
    if (!groups)
        die("calloc");
    int live = 0;
    for (int i = 0; i < count; ++i) {
        if (readers[i].done)
            total += readers[i].cpu;
        else
            groups[live++] = readers[i].pid;
    }
    qsort(groups, (size_t)live, sizeof *groups, by_group);
    const double tick = 1.0 / (double)sysconf(_SC_CLK_TCK);
    DIR* proc = live > 0 ? opendir("/proc") : NULL;
    for (struct dirent* e; proc && (e = readdir(proc)) != NULL;) {
        char* end = NULL;
        const long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0')
            continue;
        char path[64], text[1024];
        (void)snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        long long numbers[stat_used];
        if (!read_text(path, text, sizeof text) || stat_numbers(text, numbers, stat_used) != stat_used)
            continue;
        const pid_t group = (pid_t)numbers[stat_group];
        if (!bsearch(&group, groups, (size_t)live, sizeof *groups, by_group))
            continue;
        // Its children that ended are in their parent's counts.
        total += (double)(numbers[stat_children_user] + numbers[stat_children_system]) * tick;
        (void)snprintf(path, sizeof path, "/proc/%ld/schedstat", pid);
        char* parsed = text;
        const unsigned long long on_cpu_ns =
            read_text(path, text, sizeof text) ? strtoull(text, &parsed, 10) : 0;
        if (parsed != text) {
            total += (double)on_cpu_ns / 1e9;
        } else {
            *from_schedstat = false;
            total += (double)(numbers[stat_user] + numbers[stat_system]) * tick;
        }
    }
    if (proc)
        closedir(proc);
    free(groups);
    return total;
}

// A value of ours that a reader reported, or -1: "n = V\n", after the prompt
// where there is one.
static long value_of(const char* report)
{
    static const char prompt[] = "Enter an integer:";
    if (strncmp(report, prompt, sizeof prompt - 1) == 0)
        report += sizeof prompt - 1;
    if (strncmp(report, "n = ", 4) != 0)
        return -1;
    char* end = NULL;
    errno = 0;
    const long value = strtol(report + 4, &end, 10);
    if (errno != 0 || end == report + 4 || strcmp(end, "\n") != 0)
        return -1;
    return value;
}

static const char* digits_in(const char* report, char* value, size_t size)
{
    const long v = value_of(report);
    if (v < 0)
        return NULL;
    (void)snprintf(value, size, "%ld", v);
    return value;
}

// Whether the digits are part of a number written, and whether they end
// one that no reader reported whole.
static void part_of(const char* digits, int count, const int* reported, bool* part, bool* tail)
{
    *part = *tail = false;
    const size_t size = strlen(digits);
    for (int i = 0; i < count; ++i) {
        char written[16];
        (void)snprintf(written, sizeof written, "%d", first_number + i);
        if (!strstr(written, digits))
            continue;
        *part = true;
        const size_t whole = strlen(written);
        if (size < whole && strcmp(written + whole - size, digits) == 0 && reported[i] == 0)
            *tail = true;
    }
}

// Tails are counted where readers were killed: the rest of a number that one
// had begun to take.
static void judge(struct reader* readers, int count, bool killing, struct tally* t)
{
    int* reported = calloc((size_t)count, sizeof *reported);
    if (!reported)
        die("calloc");
    for (int i = 0; i < count; ++i) {
        struct reader* r = &readers[i];
        if (r->hung || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0)
            continue;
        const long v = value_of(r->report);
        if (v >= first_number && v < first_number + count)
            ++reported[v - first_number];
    }
    for (int i = 0; i < count; ++i) {
        const struct reader* r = &readers[i];
        if (r->kill_sent && WIFSIGNALED(r->status) && WTERMSIG(r->status) == SIGKILL && !r->hung) {
            ++t->killed;
            continue;
        }
        ++t->runs;
        if (r->hung) {
            ++t->hung;
            continue;
        }
        if (!WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) {
            ++t->failed;
            continue;
        }
        const long v = value_of(r->report);
        if (v >= first_number && v < first_number + count) {
            if (reported[v - first_number] > 1) {
                ++t->wrong;
                ++t->twice;
            }
            continue;
        }
        ++t->wrong;
        char digits[32];
        bool part = false, tail = false;
        if (digits_in(r->report, digits, sizeof digits))
            part_of(digits, count, reported, &part, &tail);
        ++*(part ? &t->parts : &t->never);
        t->tails += tail && killing;
    }
    free(reported);
}

static double earliest(double a, double b) { return a < b ? a : b; }

struct round_state {
    const struct options* o;
    struct reader* readers;
    int count;
    int running;
    struct rng* rng;
    int signals;
    pid_t* holder;
    double gate;
};

// Waits for a signal, or a descriptor to be writable, until `until`.
// Returns false when the driver is told to stop.
static bool wait_until(struct round_state* s, double until, int writable)
{
    const double left = until - now_s();
    struct timespec timeout = {0, 0};
    if (left > 0) {
        timeout.tv_sec = (time_t)left;
        timeout.tv_nsec = (long)((left - (double)timeout.tv_sec) * 1e9);
    }
    struct pollfd p[2] = {{.fd = s->signals, .events = POLLIN}, {.fd = writable, .events = POLLOUT}};
    const int ready = ppoll(p, writable >= 0 ? 2 : 1, &timeout, NULL);
    if (ready < 0 && errno != EINTR)
        die("ppoll");
    if (ready > 0 && (p[0].revents & POLLIN)) {
        struct signalfd_siginfo info;
        while (read(s->signals, &info, sizeof info) == (ssize_t)sizeof info)
            if (info.ssi_signo != SIGCHLD)
                return false;
        s->running -= reap(s->readers, s->count, s->holder);
    }
    return true;
}

static void kill_all(struct reader* readers, int count)
{
    for (int i = 0; i < count; ++i)
        if (!readers[i].done)
            (void)kill(-readers[i].pid, SIGKILL);
}

// Reaps the readers that were killed, for at most 10 s: one that the kernel
// will not let go is not waited for.
static bool reap_killed(struct round_state* s)
{
    const double give_up = now_s() + 10;
    while (s->running > 0 && now_s() < give_up)
        if (!wait_until(s, give_up, -1))
            return false;
    if (s->running > 0) {
        (void)fprintf(stderr, "crowd: %d readers killed but not gone after 10 s\n", s->running);
        exit(2);
    }
    return true;
}

// One round, from the gate to the last reader, fed as scheduled, with kills,
// stops and the lock's release when they are due. Returns false when told to
// stop.
struct events {
    double* kills;
    int next_kill;
    double next_stop;
    double release;
    double sample_at[2];
    double samples[2];
    bool sampled[2];
    bool from_schedstat;
};

static bool drive_round(struct round_state* s, const char* text, const struct chunk* chunks,
    size_t chunk_count, int feed, struct events* e, struct holder* holder)
{
    const struct options* o = s->o;
    size_t next = 0, done_in_chunk = 0;
    double deadline = s->gate + (chunk_count > 0 ? chunks[chunk_count - 1].due : 0) + o->limit;
    for (;;) {
        const double now = now_s() - s->gate;
        for (int k = 0; k < 2; ++k)
            if (e->sample_at[k] > 0 && !e->sampled[k] && now >= e->sample_at[k]) {
                s->running -= reap(s->readers, s->count, s->holder);
                e->samples[k] = cpu_so_far(s->readers, s->count, &e->from_schedstat);
                e->sampled[k] = true;
            }
        bool blocked = false;
        while (next < chunk_count && chunks[next].due <= now && !blocked) {
            const struct chunk* c = &chunks[next];
            const ssize_t put = write(feed, text + c->from + done_in_chunk, c->to - c->from - done_in_chunk);
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                die("feeding the input");
            done_in_chunk += put > 0 ? (size_t)put : 0;
            blocked = put <= 0;
            if (done_in_chunk == c->to - c->from)
                ++next, done_in_chunk = 0;
        }
        while (e->kills && e->next_kill < o->kills && e->kills[e->next_kill] <= now) {
            const int i = running_reader(s->readers, s->count, s->rng, false);
            if (i >= 0) {
                (void)kill(s->readers[i].pid, SIGKILL);
                s->readers[i].kill_sent = true;
            }
            ++e->next_kill;
        }
        double next_event = deadline - s->gate;
        if (o->storm) {
            for (int i = 0; i < s->count; ++i) {
                struct reader* r = &s->readers[i];
                if (r->stopped_until > 0 && (r->stopped_until <= now || r->done)) {
                    if (!r->done)
                        (void)kill(-r->pid, SIGCONT);
                    r->stopped_until = 0;
                }
                if (r->stopped_until > 0)
                    next_event = earliest(next_event, r->stopped_until);
            }
            if (e->next_stop <= now) {
                const int i = running_reader(s->readers, s->count, s->rng, true);
                if (i >= 0) {
                    (void)kill(-s->readers[i].pid, SIGSTOP);
                    s->readers[i].stopped_until = now + uniform(s->rng, 1e-3, 20e-3);
                    next_event = earliest(next_event, s->readers[i].stopped_until);
                }
                e->next_stop = now + uniform(s->rng, 0, 4e-3);
            }
            next_event = earliest(next_event, e->next_stop);
        }
        if (e->release > 0 && e->release <= now) {
            release_lock(holder);
            e->release = 0;
        }
        if (s->running == 0 || now >= deadline - s->gate)
            break;
        if (next < chunk_count && !blocked)
            next_event = earliest(next_event, chunks[next].due);
        if (e->kills && e->next_kill < o->kills)
            next_event = earliest(next_event, e->kills[e->next_kill]);
        if (e->release > 0)
            next_event = earliest(next_event, e->release);
        for (int k = 0; k < 2; ++k)
            if (e->sample_at[k] > 0 && !e->sampled[k])
                next_event = earliest(next_event, e->sample_at[k]);
        if (!wait_until(s, s->gate + next_event, blocked ? feed : -1))
            return false;
    }
    for (int i = 0; i < s->count; ++i)
        if (s->readers[i].stopped_until > 0 && !s->readers[i].done)
            (void)kill(-s->readers[i].pid, SIGCONT);
    for (int i = 0; i < s->count; ++i)
        s->readers[i].hung = !s->readers[i].done;
    kill_all(s->readers, s->count);
    return reap_killed(s);
}

// What every round of one run shares.
struct driver {
    const struct options* o;
    struct rng rng;
    int signals;
    sigset_t old_mask;
    char dir[256];
    struct rlimit descriptors; // as the driver's caller had it, for the readers
};

static bool run_round(struct driver* d, struct tally* t, double spread)
{
    const struct options* o = d->o;
    struct rng* rng = &d->rng;
    const mode_t fifo_mode = o->lock == lock_writer ? 0622 : 0600;
    struct input in = open_input(o->source, d->dir, fifo_mode);
    size_t size = 0, chunk_count = 0;
    char* text = numbers_text(o->readers, o->lines, &size);
    struct chunk* chunks = schedule(o, text, size, &chunk_count);
    if (o->prefill)
        feed_all(in.feed, text, size, o->limit);
    struct holder holder = start_holder(o->lock, &in, &d->old_mask);

    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        die("pipe2");
    struct start start = {.in = &in,
        .gate = gate[0],
        .gate_open_end = gate[1],
        .old_mask = &d->old_mask,
        .descriptors = d->descriptors};
    start.errors = open(o->errors, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (start.errors < 0)
        die(o->errors);
    struct reader* readers = calloc((size_t)o->readers, sizeof *readers);
    if (!readers)
        die("calloc");
    for (int i = 0; i < o->readers; ++i)
        start_reader(&readers[i], &start, variant_of(o, i));
    close(gate[0]);
    close(start.errors);

    struct round_state s = {.o = o,
        .readers = readers,
        .count = o->readers,
        .running = o->readers,
        .rng = rng,
        .signals = d->signals,
        .holder = &holder.pid};
    struct events e = {
        .release = o->lock == lock_writer || o->lock == lock_whole || o->lock == lock_top ? 1.0 : 0,
        .from_schedstat = true};
    if (o->wait > 0 || o->trickle > 0) {
        e.sample_at[0] = o->settle;
        e.sample_at[1] = o->settle + o->wait + o->trickle;
    }
    if (o->kills > 0) {
        e.kills = calloc((size_t)o->kills, sizeof *e.kills);
        if (!e.kills)
            die("calloc");
        for (int k = 0; k < o->kills; ++k)
            e.kills[k] = uniform(rng, 0, spread);
        for (int k = 1; k < o->kills; ++k) // a few dozen: insertion will do
            for (int j = k; j > 0 && e.kills[j] < e.kills[j - 1]; --j) {
                const double was = e.kills[j];
                e.kills[j] = e.kills[j - 1];
                e.kills[j - 1] = was;
            }
    }
    s.gate = now_s();
    close(gate[1]);
    const bool went_on = drive_round(&s, text, chunks, chunk_count, in.feed, &e, &holder);

    double last = s.gate;
    bool any_hung = false;
    for (int i = 0; i < o->readers; ++i) {
        t->cpu += readers[i].cpu;
        any_hung = any_hung || readers[i].hung;
        if (!readers[i].hung && readers[i].ended > last)
            last = readers[i].ended;
    }
    t->walls[t->rounds++] = any_hung ? now_s() - s.gate : last - s.gate;
    if (e.sampled[1]) {
        t->window_cpu += e.samples[1] - e.samples[0];
        t->window += e.sample_at[1] - e.sample_at[0];
        t->from_schedstat = t->from_schedstat && e.from_schedstat;
    }
    judge(readers, o->readers, o->kills > 0, t);
    t->fed = chunk_count > 0 ? chunks[chunk_count - 1].due : 0;
    end_holder(&holder);
    close_input(&in);
    free(e.kills);
    free(readers);
    free(chunks);
    free(text);
    return went_on;
}

static int by_value(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static int run(int argc, char** argv)
{
    const struct options o = parse_options(argc, argv);
    // Every signal that ends the driver comes through signalfd, so that it
    // ends its readers first: none is left behind.
    struct driver d = {.o = &o};
    const char* tmp = getenv("TMPDIR");
    (void)snprintf(d.dir, sizeof d.dir, "%s/readint-crowd-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &caught, &d.old_mask) != 0)
        die("sigprocmask");
    d.signals = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
    if (d.signals < 0)
        die("signalfd");
    (void)signal(SIGPIPE, SIG_IGN);
    // The readers get the caller's limit; the driver needs a descriptor for
    // each reader's output.
    if (getrlimit(RLIMIT_NOFILE, &d.descriptors) != 0)
        die("getrlimit");
    struct rlimit raised = d.descriptors;
    raised.rlim_cur = raised.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &raised);
    if (!mkdtemp(d.dir) || chmod(d.dir, 0755) != 0)
        die("mkdtemp");
    d.rng.state = (uint64_t)(now_s() * 1e6) ^ (uint64_t)getpid() << 32 ^ UINT64_C(0x9e3779b97f4a7c15);

    struct tally t = {.walls = calloc((size_t)o.rounds, sizeof(double)), .from_schedstat = true};
    if (!t.walls)
        die("calloc");
    double spread = 0.1; // the first round's guess at most of a round
    bool went_on = true;
    for (int round = 0; round < o.rounds && went_on; ++round) {
        went_on = run_round(&d, &t, spread);
        spread = 0.6 * t.walls[t.rounds - 1];
    }
    (void)rmdir(d.dir);
    if (!went_on) {
        (void)fprintf(stderr, "crowd: stopped\n");
        return 130;
    }
    qsort(t.walls, (size_t)t.rounds, sizeof *t.walls, by_value);
    printf("readers=%d rounds=%d runs=%ld wrong=%ld parts=%ld twice=%ld never=%ld failed=%ld hung=%ld "
           "killed=%ld tails=%ld median=%.3f slowest=%.3f fed=%.3f cpu=%.3f",
        o.readers, t.rounds, t.runs, t.wrong, t.parts, t.twice, t.never, t.failed, t.hung, t.killed, t.tails,
        t.walls[t.rounds / 2], t.walls[t.rounds - 1], t.fed, t.cpu);
    if (t.window > 0)
        printf(" window=%.3f window_cpu=%.4f cpu_from=%s", t.window, t.window_cpu,
            t.from_schedstat ? "schedstat" : "stat");
    printf("\n");
    free(t.walls);
    return 0;
}

// The kernel refuses a time namespace's clock past KTIME_SEC_MAX / 2
// seconds, so that its largest time in nanoseconds stays out of reach.
static const int64_t clock_limit_s = INT64_MAX / 1000000000 / 2;

static int64_t ns_of(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// "SECONDS NANOSECONDS" of an offset, the nanoseconds from 0 up, as the
// kernel takes them.
static int offset_text(char* into, size_t size, int64_t ns)
{
    int64_t s = ns / 1000000000, rest = ns % 1000000000;
    if (rest < 0)
        rest += 1000000000, --s;
    return snprintf(into, size, "%lld %lld", (long long)s, (long long)rest);
}

// Offsets that set both clocks to their largest or to 0, made a little
// smaller each time the kernel says they are out of range: it reads the
// clocks a little later than we do.
static int timens(int argc, char** argv)
{
    if (argc < 3 || (strcmp(argv[1], "max") != 0 && strcmp(argv[1], "min") != 0)) {
        (void)fprintf(stderr, "usage: crowd timens max|min CMD [ARG]...\n");
        return 2;
    }
    const bool largest = strcmp(argv[1], "max") == 0;
    if (unshare(CLONE_NEWTIME) != 0)
        die("unshare CLONE_NEWTIME");
    int64_t margin_ns = 1000000;
    for (int tries = 0;; ++tries, margin_ns *= 4) {
        const int64_t to = largest ? clock_limit_s * 1000000000 + 999999999 - margin_ns : 0;
        char monotonic[48], boottime[48], offsets[128];
        (void)offset_text(monotonic, sizeof monotonic, to - ns_of(CLOCK_MONOTONIC));
        (void)offset_text(boottime, sizeof boottime, to - ns_of(CLOCK_BOOTTIME));
        const int size =
            snprintf(offsets, sizeof offsets, "monotonic %s\nboottime %s\n", monotonic, boottime);
        const int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            die("/proc/self/timens_offsets");
        const ssize_t put = write(fd, offsets, (size_t)size);
        const int error = errno;
        close(fd);
        if (put == size)
            break;
        if (error != ERANGE || tries == 4) {
            errno = error;
            die("setting the clocks' offsets");
        }
    }
    // The namespace is for the children; an exec enters it.
    execvp(argv[2], &argv[2]);
    die(argv[2]);
    return 2;
}

static int clocks(void)
{
    struct timespec monotonic, boottime;
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_BOOTTIME, &boottime);
    printf("monotonic=%lld.%09ld boottime=%lld.%09ld limit=%lld\n", (long long)monotonic.tv_sec,
        monotonic.tv_nsec, (long long)boottime.tv_sec, boottime.tv_nsec, (long long)clock_limit_s);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        return run(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "timens") == 0)
        return timens(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "clocks") == 0)
        return clocks();
    (void)fprintf(stderr, "usage: crowd run|timens|clocks ...\n");
    return 2;
}
