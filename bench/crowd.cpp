/* Drives crowds of readers on one input, black-box, and says how each run
 * ended: with a number of its own, with a wrong value and status 0, with a
 * failure, or not at all, killed after a limit and counted as hung. It also
 * measures what a crowd costs while it waits, and how long a hand-off
 * takes. bench/crowd runs it, row by row, and makes the tables.
 *
 *   crowd run [OPTION]... WEIGHT CMD [ARG]... [-- WEIGHT CMD [ARG]...]...
 *   crowd sharer SECONDS CMD [ARG]...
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
 *              packets (a pipe in packet mode); file (a regular file that
 *              holds twice as many numbers as there are readers before the
 *              gate opens), block (a read-only loop device over such a
 *              file), direct (the same device opened O_DIRECT): all of them
 *              one open file description that every reader shares, whose
 *              rest is checked once the round is over; tty (the terminal
 *              side of a pseudo-terminal in raw mode, shared, fed a number
 *              at a time, in pieces: the next number once as many readers
 *              have ended as numbers were fed, since a terminal hands a
 *              reader all it holds). Default pipe
 *   -n COUNT   readers (default 200); -r COUNT rounds (default 1)
 *   -l SECONDS how long the readers may take after the last byte is due
 *              or fed, before those left are killed and counted as hung
 *              (default 20)
 *   -p MICROS  between two pieces (default 1000)
 *   -k COUNT   readers killed (SIGKILL) at random moments in each round;
 *              their runs are not counted
 *   -S         SIGSTOP and SIGCONT at random readers through the round
 *   -L LOCK    someone else's lock of the input (a FIFO) in each round:
 *              writer (user 65534, who may only write it, locks the line's
 *              choosing byte for writing, for 1 s), whole (a reader's read
 *              lock of all of it, for 1 s), top (a reader's read lock of the
 *              byte below the line's last place, for 1 s), flock (flock(2),
 *              exclusive, through the round), place (a read lock of the
 *              line's first place, by a process that ends holding it after
 *              -W seconds), file (flock(2) of the file -F names, exclusive,
 *              by a process that ends holding it after -W seconds). For
 *              place and file, the time from that end to the next reader's
 *              is measured
 *   -F FILE    the file that -L file locks
 *   -O AHEAD   one reader, started once AHEAD others have lined up, writes
 *              to a pipe with room for -R bytes only; the rest line up
 *              behind it. AHEAD numbers are fed, then the rest -W seconds
 *              after the AHEAD-th reader has ended; the time from then to
 *              the next reader's end is measured. Its output is drained 3 s
 *              later, or once every other reader has ended
 *   -R BYTES   room in that reader's output (default 17, readint's prompt)
 *   -f         every number in the input before the gate opens, at once
 *   -w SECONDS the readers wait on the empty input so long, then get their
 *              numbers; the CPU they used in the wait is measured
 *   -t SECONDS the readers wait, and get one number a second so long, then
 *              the rest; the CPU they used in those seconds is measured
 *   -W SECONDS settling time after the gate, before -w or -t (default 1)
 *   -N         one number a line
 *   -e FILE    where the readers' standard error goes (default /dev/null)
 * It prints one line of NAME=VALUE: the counts over all rounds, the median
 * and longest wall time of a round, when its last piece was due, the median
 * and longest time from the last piece to the last reader's end, the CPU of
 * all readers together, for -w and -t the CPU used in the measured seconds,
 * and for -L place, -L file and -O the median and longest hand-off.
 *
 * sharer: takes a read lock of the line's first place of standard input and
 * execs CMD, with a child that shares the table of descriptors and keeps
 * the lock with it SECONDS after the exec (the harness's start_sharer).
 * timens: runs CMD in a new time namespace whose monotonic and boot-time
 * clocks stand at the largest value the kernel allows (max), or at 0 (min).
 * clocks: prints those two clocks, as a process here sees them.
 */
#include "byte_locks.hpp"
#include "crowds.hpp"
#include "descriptors.hpp"
#include "line.hpp"
#include "loop_devices.hpp"
#include "sharer.hpp"
#include "terminals.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_variants = 16, report_size = 64, first_number = 100000, nobody = 65534, most_readers = 20000 };

// A reader whose output is full (-O) passes the second gate, those behind
// it the third.
enum { most_gates = 3 };

// How long the output of the reader whose output is full stays so, after
// the numbers that reach it were fed.
static const double full_output_kept_s = 3;

// readint's, for which -R leaves room by default.
static constexpr std::string_view prompt = "Enter an integer:";

enum source {
    source_pipe,
    source_fifo,
    source_unix,
    source_tcp,
    source_packets,
    source_file,
    source_block,
    source_direct,
    source_tty
};
enum lock { lock_none, lock_writer, lock_whole, lock_top, lock_flock, lock_place, lock_file };

struct variant {
    int weight{};
    char** argv{};
};

struct options {
    enum source source {};
    enum lock lock {};
    const char* lock_file{};
    int readers{};
    int rounds{};
    double limit{};
    double pace{};
    int kills{};
    bool storm{};
    bool prefill{};
    bool lines{};
    double wait{};
    double trickle{};
    double settle{};
    int ahead{}; // -O: readers ahead of the one whose output is full; -1 for none
    int room{};
    const char* errors{};
    struct variant variants[max_variants] {};
    int variant_count{};
    int weights{};
};

// The numbers a round's input holds or is fed, and where each one's digits
// end; the bytes of a file or device, padded to its size.
struct numbers {
    std::string text{};
    size_t size{};    // of the numbers
    size_t content{}; // of the file or device: the numbers and their padding
    std::vector<size_t> ends{};
    int count{};
};

// One round's input: the end the readers get, or the FIFO they open, and
// the end it is fed through (-1 where it holds its numbers already).
struct input {
    enum source source {};
    int readers_end{};
    int feed{};
    char fifo[PATH_MAX]{};
    std::optional<harness::Pty> terminal{}; // for tty: both ends
};

struct reader {
    pid_t pid{}; // and its process group: wrappers and all
    int out{};
    size_t filler{}; // bytes of its output that the driver put there
    bool full{};     // whether its output was full (-O)
    bool done{};
    bool kill_sent{};
    bool hung{};
    double stopped_until{}; // 0 when running
    int status{};
    double cpu{}; // seconds, once done
    double ended{};
    char report[report_size]{};
    size_t report_length{};
};

// A piece of what the round's input is fed, and when it is due: `due`
// seconds after the gate, or where `ends` > 0, after the ends-th reader to
// end has ended.
struct chunk {
    size_t from{}, to{};
    double due{};
    int ends{};
};

struct tally {
    long runs{}, wrong{}, parts{}, twice{}, never{}, failed{}, hung{}, killed{}, tails{}, skipped{};
    long rest_checked{}, rest_wrong{};
    double cpu{};
    double window_cpu{}, window{};
    bool from_schedstat{}; // else from clock ticks
    std::vector<double> walls{};
    int rounds{};
    double fed{};                    // seconds from the gate to the last piece's time
    std::vector<double> after_fed{}; // seconds from the last piece to the last reader's end, a round each
    int after_fed_count{};
    std::vector<double> handoffs{}; // seconds from a holder's end to the next reader's, a round each
    int handoff_count{};
    int handoffs_after_drain{};
};

struct rng {
    uint64_t state{};
};

// Someone else holding a lock of the input, from before the gate: a child
// that takes it, says so on ready, and lets it go when release closes.
struct holder {
    pid_t pid{};
    int release{};
};

// What every round of one run shares.
struct driver {
    const struct options* o{};
    struct rng rng {};
    int signals{};
    sigset_t old_mask{};
    char dir[256]{};
    struct rlimit descriptors {}; // as the driver's caller had it, for the readers
    struct numbers numbers {};
    char numbers_file[PATH_MAX]{};  // for a file or device: the file of the numbers
    harness::AttachedLoop device{}; // for a device: the loop device over that file
};

struct round_state {
    const struct options* o{};
    struct reader* readers{};
    int count{};
    int running{};
    double* end_at{}; // when the readers ended, in the order they did
    int ended{};
    struct rng* rng{};
    int signals{};
    pid_t* holder{};
    double gate{};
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
    static const char* const names[] = {
        "pipe", "fifo", "unix", "tcp", "packets", "file", "block", "direct", "tty"};
    return (enum source)named(name, names, (int)(sizeof names / sizeof names[0]), "source");
}

static enum lock lock_named(const char* name)
{
    static const char* const names[] = {"none", "writer", "whole", "top", "flock", "place", "file"};
    return (enum lock)named(name, names, (int)(sizeof names / sizeof names[0]), "lock");
}

// A file or device that holds its numbers, shared by every reader.
static bool shared_file(enum source source)
{
    return source == source_file || source == source_block || source == source_direct;
}

static struct options parse_options(int argc, char** argv)
{
    struct options o = {.readers = 200,
        .rounds = 1,
        .limit = 20,
        .pace = 1e-3,
        .settle = 1,
        .ahead = -1,
        .room = (int)prompt.size(),
        .errors = "/dev/null"};
    int opt;
    while ((opt = getopt(argc, argv, "+s:n:r:l:p:k:SL:F:O:R:fw:t:W:Ne:")) != -1) {
        switch (opt) {
        case 's':
            o.source = source_named(optarg);
            break;
        case 'n':
            o.readers = (int)number_arg(optarg, 1, most_readers, "-n");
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
            o.kills = (int)number_arg(optarg, 0, most_readers, "-k");
            break;
        case 'S':
            o.storm = true;
            break;
        case 'L':
            o.lock = lock_named(optarg);
            break;
        case 'F':
            o.lock_file = optarg;
            break;
        case 'O':
            o.ahead = (int)number_arg(optarg, 1, most_readers, "-O");
            break;
        case 'R':
            o.room = (int)number_arg(optarg, 0, 1024, "-R");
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
    if (o.lock == lock_file && !o.lock_file) {
        (void)fprintf(stderr, "crowd: -L file needs -F FILE\n");
        exit(2);
    }
    if (o.ahead >= o.readers) {
        (void)fprintf(stderr, "crowd: -O needs fewer readers ahead than -n readers\n");
        exit(2);
    }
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
// the byte that ends it. A file holds twice as many as there are readers,
// so that what they leave is more numbers; a device's padding is line feeds.
static struct numbers numbers_of(const struct options* o)
{
    struct numbers n = {.count = shared_file(o->source) ? 2 * o->readers : o->readers};
    const bool device = o->source == source_block || o->source == source_direct;
    const size_t block = 512;
    n.text.resize((size_t)n.count * 8 + 2 + block);
    n.ends.resize((size_t)n.count);
    size_t at = 0;
    for (int i = 0; i < n.count; ++i) {
        at += (size_t)sprintf(n.text.data() + at, "%d", first_number + i);
        n.ends[i] = at;
        n.text[at++] = o->lines ? '\n' : ' ';
    }
    if (!o->lines)
        n.text[at++] = '\n';
    n.size = at;
    n.content = device ? (at + block - 1) / block * block : at;
    memset(n.text.data() + at, '\n', n.content - at);
    return n;
}

// Pieces of 1 to 6 bytes from `from` to `to`, the first due at `due`, the
// next a pace later each; they go on from `piece`, the size after the last.
static size_t pieces(
    struct chunk* into, size_t from, size_t to, double due, int ends, double pace, size_t* piece)
{
    size_t n = 0;
    for (size_t at = from; at < to; at += *piece, *piece = *piece % 6 + 1) {
        into[n] = chunk{at, at + *piece < to ? at + *piece : to, due + pace * (double)n, ends};
        ++n;
    }
    return n;
}

// The chunks a round is fed in, and when each is due.
static std::vector<chunk> schedule(const struct options* o, const struct numbers* numbers, size_t* count)
{
    const char* text = numbers->text.data();
    const size_t size = numbers->size;
    std::vector<chunk> chunks(size + 2);
    size_t n = 0, piece = 1;
    if (o->prefill || shared_file(o->source)) {
        // There before the gate opens.
    } else if (o->source == source_tty) {
        // Number k once k readers have ended: a terminal's read hands over
        // all it holds, the next number with it.
        for (int k = 0; k < numbers->count; ++k) {
            const size_t from = k == 0 ? 0 : numbers->ends[k - 1] + 1;
            const size_t to = k == numbers->count - 1 ? size : numbers->ends[k] + 1;
            n += pieces(chunks.data() + n, from, to, 0, k, o->pace, &piece);
        }
    } else if (o->ahead >= 0) {
        // The numbers of those ahead once all have lined up; the rest a
        // while after the last of them has ended, with the full one's turn.
        const size_t split = numbers->ends[o->ahead - 1] + 1;
        chunks[n++] = chunk{0, split, o->settle * (double)most_gates, 0};
        chunks[n++] = chunk{split, size, o->settle, o->ahead};
    } else if (o->wait > 0 || o->trickle > 0) {
        size_t at = 0;
        for (int k = 0; k < (int)o->trickle && at < size; ++k) {
            const char* end = (const char*)memchr(text + at, o->lines ? '\n' : ' ', size - at);
            const size_t to = end ? (size_t)(end - text) + 1 : size;
            chunks[n++] = chunk{at, to, o->settle + k, 0};
            at = to;
        }
        if (at < size)
            chunks[n++] = chunk{at, size, o->settle + o->wait + o->trickle, 0};
    } else {
        // Pieces of 1 to 6 bytes, so that a number is often half there.
        n = pieces(chunks.data(), 0, size, 0, 0, o->pace, &piece);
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

// Room in a pipe for all of `size` at once, where the system allows it; else
// the feed waits for the readers, as before.
static void widen_pipe(int fd, size_t size)
{
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    if (capacity >= 0 && (size_t)capacity < size && size <= INT_MAX)
        (void)fcntl(fd, F_SETPIPE_SZ, (int)size);
}

// All of the bytes, waiting while fd is full, for 10 s at most.
static void write_all(int fd, const char* bytes, size_t size, const char* what)
{
    if (!harness::write_all(fd, {bytes, size}))
        die(what);
}

// The file of a run's numbers, and for a device, the device over it.
static void prepare_source(struct driver* d)
{
    if (!shared_file(d->o->source))
        return;
    (void)snprintf(d->numbers_file, sizeof d->numbers_file, "%s/numbers", d->dir);
    const int fd = open(d->numbers_file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        die(d->numbers_file);
    write_all(fd, d->numbers.text.data(), d->numbers.content, d->numbers_file);
    if (d->o->source != source_file) {
        d->device = harness::attach_loop(fd, 512);
        if (!d->device.why_not.empty()) {
            (void)fprintf(stderr, "crowd: %s\n", d->device.why_not.c_str());
            exit(2);
        }
    }
    close(fd);
}

static void end_source(struct driver* d)
{
    d->device = {};
    if (d->numbers_file[0] != '\0')
        (void)unlink(d->numbers_file);
}

static struct input open_input(const struct driver* d, mode_t fifo_mode)
{
    const enum source source = d->o->source;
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
        (void)snprintf(in.fifo, sizeof in.fifo, "%s/fifo", d->dir);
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
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    case source_file:
        in.readers_end = open(d->numbers_file, O_RDONLY | O_CLOEXEC);
        if (in.readers_end < 0)
            die(d->numbers_file);
        break;
    case source_block:
    case source_direct:
        in.readers_end =
            open(d->device.name.c_str(), O_RDONLY | O_CLOEXEC | (source == source_direct ? O_DIRECT : 0));
        if (in.readers_end < 0)
            die(d->device.name.c_str());
        break;
    case source_tty:
        // Raw, as `stty raw` leaves it: no line editing, no echo, no
        // signals; a read returns as soon as a byte is there.
        in.terminal.emplace(harness::Pty::Mode::raw);
        in.feed = in.terminal->master();
        in.readers_end = in.terminal->terminal();
        break;
    }
    if (source == source_pipe || source == source_fifo)
        widen_pipe(in.feed, d->numbers.size);
    if (in.feed >= 0)
        set_nonblocking(in.feed);
    return in;
}

static void close_input(struct input* in)
{
    if (in->terminal) { // which closes its own
        in->terminal.reset();
        return;
    }
    if (in->feed >= 0)
        close(in->feed);
    close(in->readers_end);
    if (in->source == source_fifo)
        (void)unlink(in->fifo);
}

// Whether what is left of a shared file is exactly what follows the number
// that ends at `after`: the offset there, and the bytes after it, which are
// read from the readers' own open file description once they have all
// ended.
static bool rest_exact(int fd, const struct numbers* numbers, size_t after)
{
    // Direct I/O reads only at aligned offsets; this one stays as it is.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_DIRECT) != 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0))
        die("clearing O_DIRECT");
    if (lseek(fd, 0, SEEK_CUR) != (off_t)after)
        return false;
    return harness::drain(fd) == std::string_view(numbers->text).substr(after, numbers->content - after);
}

// Takes the lock and, once release closes, lets it go; a lock of place or
// file goes only as its holder ends, as a reader's does.
static void hold_lock(enum lock lock, const char* fifo, const char* file, int ready, int release)
{
    const bool writer = lock == lock_writer;
    if (writer && (setgroups(0, NULL) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
        _exit(3);
    const int fd = lock == lock_file ? open(file, O_RDONLY | O_CREAT, 0644)
                                     : open(fifo, (writer ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
    if (fd < 0)
        _exit(4);
    short type = F_RDLCK;
    off_t start = 0;
    off_t length = 1;
    if (lock == lock_writer) {
        type = F_WRLCK;
        start = line_choosing;
    } else if (lock == lock_whole) {
        length = 0; // all of it
    } else if (lock == lock_top) {
        start = line_last_place - 1;
    } else if (lock == lock_place) {
        start = line_first_place;
    }
    const bool flocks = lock == lock_flock || lock == lock_file;
    if (flocks ? flock(fd, LOCK_EX) != 0 : !harness::lock(fd, F_SETLK, type, start, length))
        _exit(5);
    if (write(ready, "!", 1) != 1)
        _exit(6);
    char byte;
    while (read(release, &byte, 1) < 0 && errno == EINTR) {}
    if (!flocks && lock != lock_place)
        (void)harness::lock(fd, F_SETLK, F_UNLCK, start, length);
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

static struct holder start_holder(const struct options* o, const struct input* in, const sigset_t* old_mask)
{
    struct holder h = {.pid = -1, .release = -1};
    if (o->lock == lock_none)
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
        hold_lock(o->lock, in->fifo, o->lock_file, ready[1], release[0]);
    }
    close(ready[1]);
    close(release[0]);
    h.release = release[1];
    pollfd p{ready[0], POLLIN, 0};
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
    const struct input* in{};
    int gates[most_gates]{};     // the ends the readers wait on
    int gate_ends[most_gates]{}; // the ends whose closing opens the gates
    int errors{};
    const sigset_t* old_mask{};
    struct rlimit descriptors {}; // as the readers' caller had it
};

// Which gate reader i passes: with -O, the readers ahead the first, the one
// whose output is full the second, those behind it the third.
static int gate_of(const struct options* o, int i)
{
    if (o->ahead < 0 || i < o->ahead)
        return 0;
    return i == o->ahead ? 1 : 2;
}

static void become_reader(const struct start* s, int gate, char** argv, int out[2])
{
    (void)setpgid(0, 0);
    // Should the driver die, its readers go with it, even stopped ones.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int k = 0; k < most_gates; ++k)
        if (s->gate_ends[k] >= 0)
            close(s->gate_ends[k]);
    (void)signal(SIGPIPE, SIG_DFL);
    (void)sigprocmask(SIG_SETMASK, s->old_mask, NULL);
    (void)setrlimit(RLIMIT_NOFILE, &s->descriptors);
    int in = s->in->readers_end;
    if (s->in->source == source_fifo)
        in = open(s->in->fifo, O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(s->errors, 2) < 0)
        _exit(126);
    char byte;
    while (read(s->gates[gate], &byte, 1) < 0 && errno == EINTR) {}
    execvp(argv[0], argv);
    _exit(127);
}

// An output of one page that holds `room` bytes more: the prompt, say, and
// not the report. Returns how many bytes it holds already.
static size_t fill_output(int fd, int room)
{
    const long page = sysconf(_SC_PAGESIZE);
    const int capacity = fcntl(fd, F_SETPIPE_SZ, (int)(page > 0 ? page : 4096));
    if (capacity < room)
        die("F_SETPIPE_SZ");
    // In one write, so that the room left is in the same page, where a
    // small write joins it.
    const size_t filler = (size_t)(capacity - room);
    write_all(fd, std::string(filler, '.').data(), filler, "filling an output");
    return filler;
}

static void start_reader(struct reader* r, const struct start* s, int gate, char** argv, int room)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        die("pipe2");
    *r = reader{.out = out[0], .full = room >= 0};
    if (r->full)
        r->filler = fill_output(out[1], room);
    r->pid = fork();
    if (r->pid < 0)
        die("fork");
    if (r->pid == 0)
        become_reader(s, gate, argv, out);
    // Set here too, so that its group is there before any signal to it.
    (void)setpgid(r->pid, r->pid);
    close(out[1]);
    set_nonblocking(r->out);
}

// Takes what the reader has written so far, less the driver's filler.
static void take_output(struct reader* r)
{
    for (;;) {
        char bytes[4096];
        const ssize_t got = read(r->out, bytes, sizeof bytes);
        if (got <= 0)
            break;
        size_t from = 0;
        if (r->filler > 0) {
            from = (size_t)got < r->filler ? (size_t)got : r->filler;
            r->filler -= from;
        }
        const size_t room = sizeof r->report - 1 - r->report_length;
        const size_t left = (size_t)got - from;
        const size_t kept = left < room ? left : room;
        memcpy(r->report + r->report_length, bytes + from, kept);
        r->report_length += kept;
    }
    r->report[r->report_length] = '\0';
}

static void read_report(struct reader* r)
{
    take_output(r);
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
static void reap(struct round_state* s)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return;
        const pid_t pid = info.si_pid;
        struct reader* r = NULL;
        for (int i = 0; i < s->count && !r; ++i)
            if (s->readers[i].pid == pid && !s->readers[i].done)
                r = &s->readers[i];
        if (r)
            (void)kill(-pid, SIGKILL);
        int status = 0;
        struct rusage usage;
        if (wait4(pid, &status, 0, &usage) != pid)
            die("wait4");
        if (!r) {
            if (pid == *s->holder)
                *s->holder = -1; // gone: its pid may be another process's by now
            continue;
        }
        r->done = true;
        r->status = status;
        r->cpu = cpu_of(&usage);
        r->ended = now_s();
        read_report(r);
        s->end_at[s->ended++] = r->ended;
        --s->running;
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
    std::vector<pid_t> groups((size_t)count);
    int live = 0;
    for (int i = 0; i < count; ++i) {
        if (readers[i].done)
            total += readers[i].cpu;
        else
            groups[live++] = readers[i].pid;
    }
    std::sort(groups.begin(), groups.begin() + live);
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
        if (!std::binary_search(groups.begin(), groups.begin() + live, group))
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
    return total;
}

// Judges the round's runs, as the process tests judge a crowd. Tails are
// counted where readers were killed: the rest of a number that one had
// begun to take. From a file, numbers are taken in order: one before the
// last taken that nobody reported was skipped. Returns the last number
// taken, counted from the first, or -1 for none.
static int judge(
    const struct reader* readers, int count, int written, bool killing, bool ordered, struct tally* t)
{
    std::vector<harness::Run> runs;
    runs.reserve((size_t)count);
    for (int i = 0; i < count; ++i) {
        const struct reader* r = &readers[i];
        const bool ended_well = WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0;
        const bool killed = r->kill_sent && WIFSIGNALED(r->status) && WTERMSIG(r->status) == SIGKILL;
        runs.push_back({r->report, ended_well, r->hung, killed && !r->hung});
    }
    // Unprompted too: the yardsticks beside readint write "n = V" alone.
    const harness::Verdict v = harness::judge(runs, first_number, written, false);
    t->runs += v.runs, t->wrong += v.wrong, t->parts += v.parts, t->twice += v.twice, t->never += v.never;
    t->failed += v.failed, t->hung += v.hung, t->killed += v.killed, t->tails += killing ? v.tails : 0;
    int last = -1;
    for (int i = 0; i < written; ++i)
        if (v.reports[(size_t)i] > 0)
            last = i;
    for (int i = 0; ordered && i < last; ++i)
        t->skipped += v.reports[(size_t)i] == 0;
    return last;
}

static double earliest(double a, double b) { return a < b ? a : b; }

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
    pollfd p[2] = {{s->signals, POLLIN, 0}, {writable, POLLOUT, 0}};
    const int ready = ppoll(p, writable >= 0 ? 2 : 1, &timeout, NULL);
    if (ready < 0 && errno != EINTR)
        die("ppoll");
    if (ready > 0 && (p[0].revents & POLLIN)) {
        struct signalfd_siginfo info;
        while (read(s->signals, &info, sizeof info) == (ssize_t)sizeof info)
            if (info.ssi_signo != SIGCHLD)
                return false;
        reap(s);
    }
    return true;
}

static void kill_all(struct reader* readers, int count)
{
    for (int i = 0; i < count; ++i)
        if (!readers[i].done)
            (void)kill(-readers[i].pid, SIGKILL);
}

// Reaps the readers that were killed, for at most 10 s, and 5 ms more for
// each, as a loaded kernel takes its time to end thousands: one that the
// kernel will not let go is not waited for.
static bool reap_killed(struct round_state* s)
{
    const double limit = 10 + 5e-3 * s->running;
    const double give_up = now_s() + limit;
    while (s->running > 0 && now_s() < give_up)
        if (!wait_until(s, give_up, -1))
            return false;
    if (s->running > 0) {
        (void)fprintf(stderr, "crowd: %d readers killed but not gone after %.0f s\n", s->running, limit);
        exit(2);
    }
    return true;
}

// One round, from the gate to the last reader, fed as scheduled, with kills,
// stops, gates and the lock's release when they are due. Returns false when
// told to stop.
struct events {
    double* kills{};
    int next_kill{};
    double next_stop{};
    double release{};
    double released_at{}; // seconds after the gate; 0 until then
    double sample_at[2]{};
    double samples[2]{};
    double sampled_at[2]{}; // when they were taken: later on a crowded machine
    bool sampled[2]{};
    bool from_schedstat{};
    int* gate_ends{}; // closed at gate k's time, k times -W after the first
    int gates_open{};
    struct reader* full{}; // the reader whose output is full, if any
    double drain_at{};     // when its output is drained, once the numbers are fed
    bool drained{};
    double fed_at{}; // seconds after the gate that the last chunk was written; 0 until then
};

// When chunk c is due, in seconds after the gate; -1 while it waits for an
// end that has not come.
static double due_at(const struct round_state* s, const struct chunk* c)
{
    if (c->ends == 0)
        return c->due;
    return s->ended >= c->ends ? s->end_at[c->ends - 1] - s->gate + c->due : -1;
}

// SIGSTOP and SIGCONT at random readers, as they fall due.
static void stop_and_continue(struct round_state* s, struct events* e, double now, double* next_event)
{
    for (int i = 0; i < s->count; ++i) {
        struct reader* r = &s->readers[i];
        if (r->stopped_until > 0 && (r->stopped_until <= now || r->done)) {
            if (!r->done)
                (void)kill(-r->pid, SIGCONT);
            r->stopped_until = 0;
        }
        if (r->stopped_until > 0)
            *next_event = earliest(*next_event, r->stopped_until);
    }
    if (e->next_stop <= now) {
        const int i = running_reader(s->readers, s->count, s->rng, true);
        if (i >= 0) {
            (void)kill(-s->readers[i].pid, SIGSTOP);
            s->readers[i].stopped_until = now + uniform(s->rng, 1e-3, 20e-3);
            *next_event = earliest(*next_event, s->readers[i].stopped_until);
        }
        e->next_stop = now + uniform(s->rng, 0, 4e-3);
    }
    *next_event = earliest(*next_event, e->next_stop);
}

// The output of the reader whose output is full is drained a while after
// the numbers that reach it, or once it is the only one left.
static void drain_when_due(const struct round_state* s, struct events* e, double now)
{
    if (!e->full || e->drained || e->full->done)
        return;
    const bool alone = s->running == 1;
    if (alone || (e->fed_at > 0 && now >= e->fed_at + full_output_kept_s)) {
        take_output(e->full);
        e->drained = true;
        e->drain_at = now;
    }
}

static bool drive_round(struct round_state* s, const struct numbers* numbers, const struct chunk* chunks,
    size_t chunk_count, int feed, struct events* e, struct holder* holder)
{
    const struct options* o = s->o;
    const char* text = numbers->text.data();
    size_t next = 0, done_in_chunk = 0;
    // The limit runs from the last byte due or fed, or from the last gate.
    double last_due = chunk_count > 0 && chunks[chunk_count - 1].ends == 0 ? chunks[chunk_count - 1].due : 0;
    if (o->ahead >= 0 && last_due < o->settle * (most_gates - 1))
        last_due = o->settle * (most_gates - 1);
    double last_write = 0;
    for (;;) {
        const double now = now_s() - s->gate;
        for (int k = 0; k < 2; ++k)
            if (e->sample_at[k] > 0 && !e->sampled[k] && now >= e->sample_at[k]) {
                reap(s);
                const double before = now_s();
                e->samples[k] = cpu_so_far(s->readers, s->count, &e->from_schedstat);
                e->sampled_at[k] = (before + now_s()) / 2;
                e->sampled[k] = true;
            }
        while (e->gates_open < most_gates && o->settle * e->gates_open <= now) {
            if (e->gate_ends[e->gates_open] >= 0)
                close(e->gate_ends[e->gates_open]);
            e->gate_ends[e->gates_open++] = -1;
        }
        bool blocked = false;
        while (next < chunk_count && !blocked) {
            const double due = due_at(s, &chunks[next]);
            if (due < 0 || due > now)
                break;
            const struct chunk* c = &chunks[next];
            const ssize_t put = write(feed, text + c->from + done_in_chunk, c->to - c->from - done_in_chunk);
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                die("feeding the input");
            done_in_chunk += put > 0 ? (size_t)put : 0;
            blocked = put <= 0;
            if (done_in_chunk == c->to - c->from) {
                ++next, done_in_chunk = 0;
                last_write = now_s() - s->gate;
                if (next == chunk_count)
                    e->fed_at = last_write;
            }
        }
        while (e->kills && e->next_kill < o->kills && e->kills[e->next_kill] <= now) {
            const int i = running_reader(s->readers, s->count, s->rng, false);
            if (i >= 0) {
                (void)kill(s->readers[i].pid, SIGKILL);
                s->readers[i].kill_sent = true;
            }
            ++e->next_kill;
        }
        const double deadline =
            (last_write > last_due ? last_write : last_due) + o->limit + (e->full ? full_output_kept_s : 0);
        double next_event = deadline;
        if (o->storm)
            stop_and_continue(s, e, now, &next_event);
        if (e->release > 0 && e->release <= now) {
            release_lock(holder);
            e->released_at = now_s() - s->gate;
            e->release = 0;
        }
        drain_when_due(s, e, now);
        if (s->running == 0 || now >= deadline)
            break;
        if (next < chunk_count && !blocked) {
            const double due = due_at(s, &chunks[next]);
            if (due >= 0)
                next_event = earliest(next_event, due);
        }
        if (e->kills && e->next_kill < o->kills)
            next_event = earliest(next_event, e->kills[e->next_kill]);
        if (e->release > 0)
            next_event = earliest(next_event, e->release);
        if (e->gates_open < most_gates)
            next_event = earliest(next_event, o->settle * e->gates_open);
        if (e->full && !e->drained && e->fed_at > 0)
            next_event = earliest(next_event, e->fed_at + full_output_kept_s);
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

// The time from `from` (seconds after the gate) to the end of the first
// reader that ended after it, the one whose output is full left out; -1
// where none did.
static double next_end_after(const struct reader* readers, int count, double gate, double from)
{
    double first = -1;
    for (int i = 0; i < count; ++i) {
        const struct reader* r = &readers[i];
        if (r->full || r->hung || r->ended - gate < from)
            continue;
        if (first < 0 || r->ended - gate - from < first)
            first = r->ended - gate - from;
    }
    return first;
}

// What a round comes to, besides the runs' verdicts: its wall time, the
// time from the last byte to the last end, the CPU of its windows, and the
// hand-off it measures.
static void account(const struct round_state* s, const struct events* e, struct tally* t)
{
    const struct options* o = s->o;
    double last = s->gate;
    bool any_hung = false;
    for (int i = 0; i < s->count; ++i) {
        t->cpu += s->readers[i].cpu;
        any_hung = any_hung || s->readers[i].hung;
        if (!s->readers[i].hung && s->readers[i].ended > last)
            last = s->readers[i].ended;
    }
    t->walls[t->rounds++] = any_hung ? now_s() - s->gate : last - s->gate;
    if (e->fed_at > 0 && !any_hung)
        t->after_fed[t->after_fed_count++] = last - s->gate - e->fed_at;
    if (e->sampled[1]) {
        t->window_cpu += e->samples[1] - e->samples[0];
        t->window += e->sampled_at[1] - e->sampled_at[0];
        t->from_schedstat = t->from_schedstat && e->from_schedstat;
    }
    const bool handed_by_lock = o->lock == lock_place || o->lock == lock_file;
    const double from = handed_by_lock ? e->released_at : o->ahead >= 0 ? e->fed_at : 0;
    if (from > 0) {
        const double handoff = next_end_after(s->readers, s->count, s->gate, from);
        if (handoff >= 0) {
            t->handoffs[t->handoff_count++] = handoff;
            t->handoffs_after_drain += e->drained && s->gate + from + handoff >= s->gate + e->drain_at;
        }
    }
}

static bool run_round(struct driver* d, struct tally* t, double spread)
{
    const struct options* o = d->o;
    struct rng* rng = &d->rng;
    const mode_t fifo_mode = o->lock == lock_writer ? 0622 : 0600;
    struct input in = open_input(d, fifo_mode);
    size_t chunk_count = 0;
    const std::vector<chunk> chunks = schedule(o, &d->numbers, &chunk_count);
    if (o->prefill)
        write_all(in.feed, d->numbers.text.data(), d->numbers.size, "feeding the input");
    struct holder holder = start_holder(o, &in, &d->old_mask);

    struct start start = {.in = &in, .old_mask = &d->old_mask, .descriptors = d->descriptors};
    const int gates = o->ahead >= 0 ? most_gates : 1;
    for (int k = 0; k < most_gates; ++k) {
        int gate[2] = {-1, -1};
        if (k < gates && pipe2(gate, O_CLOEXEC) != 0)
            die("pipe2");
        start.gates[k] = gate[0];
        start.gate_ends[k] = gate[1];
    }
    start.errors = open(o->errors, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (start.errors < 0)
        die(o->errors);
    std::vector<struct reader> readers((size_t)o->readers);
    std::vector<double> end_at((size_t)o->readers), kills((size_t)o->kills);
    for (int i = 0; i < o->readers; ++i)
        start_reader(&readers[i], &start, gate_of(o, i), variant_of(o, i), i == o->ahead ? o->room : -1);
    for (int k = 0; k < gates; ++k)
        close(start.gates[k]);
    close(start.errors);

    struct round_state s = {.o = o,
        .readers = readers.data(),
        .count = o->readers,
        .running = o->readers,
        .end_at = end_at.data(),
        .rng = rng,
        .signals = d->signals,
        .holder = &holder.pid};
    struct events e = {.from_schedstat = true, .gate_ends = start.gate_ends, .gates_open = 1};
    if (o->lock == lock_writer || o->lock == lock_whole || o->lock == lock_top)
        e.release = 1.0;
    else if (o->lock == lock_place || o->lock == lock_file)
        e.release = o->settle;
    if (o->ahead >= 0)
        e.full = &readers[o->ahead];
    else
        e.gates_open = most_gates;
    if (o->wait > 0 || o->trickle > 0) {
        e.sample_at[0] = o->settle;
        e.sample_at[1] = o->settle + o->wait + o->trickle;
    }
    if (o->kills > 0) {
        for (double& k : kills)
            k = uniform(rng, 0, spread);
        std::sort(kills.begin(), kills.end());
        e.kills = kills.data();
    }
    s.gate = now_s();
    close(start.gate_ends[0]);
    start.gate_ends[0] = -1;
    const bool went_on = drive_round(&s, &d->numbers, chunks.data(), chunk_count, in.feed, &e, &holder);
    for (int k = 0; k < most_gates; ++k)
        if (start.gate_ends[k] >= 0)
            close(start.gate_ends[k]);

    account(&s, &e, t);
    const int last =
        judge(readers.data(), o->readers, d->numbers.count, o->kills > 0, shared_file(o->source), t);
    if (shared_file(o->source)) {
        ++t->rest_checked;
        t->rest_wrong += !rest_exact(in.readers_end, &d->numbers, last < 0 ? 0 : d->numbers.ends[last]);
    }
    t->fed = chunk_count > 0 && chunks[chunk_count - 1].ends == 0 ? chunks[chunk_count - 1].due : 0;
    end_holder(&holder);
    close_input(&in);
    return went_on;
}

// Sorts the values, and prints NAME=median NAME_slowest=largest of them.
static void print_spread(const char* name, double* values, int count)
{
    if (count == 0)
        return;
    std::sort(values, values + count);
    printf(" %s=%.3f %s_slowest=%.3f", name, values[count / 2], name, values[count - 1]);
}

static void print_tally(const struct options* o, struct tally* t)
{
    std::sort(t->walls.begin(), t->walls.begin() + t->rounds);
    printf("readers=%d rounds=%d runs=%ld wrong=%ld parts=%ld twice=%ld never=%ld failed=%ld hung=%ld "
           "killed=%ld tails=%ld skipped=%ld rest_checked=%ld rest_wrong=%ld median=%.3f slowest=%.3f "
           "fed=%.3f cpu=%.3f",
        o->readers, t->rounds, t->runs, t->wrong, t->parts, t->twice, t->never, t->failed, t->hung, t->killed,
        t->tails, t->skipped, t->rest_checked, t->rest_wrong, t->walls[t->rounds / 2],
        t->walls[t->rounds - 1], t->fed, t->cpu);
    print_spread("after_fed", t->after_fed.data(), t->after_fed_count);
    if (t->window > 0)
        printf(" window=%.3f window_cpu=%.4f cpu_from=%s", t->window, t->window_cpu,
            t->from_schedstat ? "schedstat" : "stat");
    print_spread("handoff", t->handoffs.data(), t->handoff_count);
    if (t->handoff_count > 0)
        printf(" handoffs=%d handoffs_after_drain=%d", t->handoff_count, t->handoffs_after_drain);
    printf("\n");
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
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < (rlim_t)o.readers + 64) {
        (void)fprintf(stderr, "crowd: %d readers need %d descriptors; the limit is %llu (ulimit -Hn)\n",
            o.readers, o.readers + 64, (unsigned long long)raised.rlim_cur);
        return 2;
    }
    if (!mkdtemp(d.dir) || chmod(d.dir, 0755) != 0)
        die("mkdtemp");
    d.rng.state = (uint64_t)(now_s() * 1e6) ^ (uint64_t)getpid() << 32 ^ UINT64_C(0x9e3779b97f4a7c15);
    d.numbers = numbers_of(&o);
    prepare_source(&d);

    struct tally t = {.from_schedstat = true,
        .walls = std::vector<double>((size_t)o.rounds),
        .after_fed = std::vector<double>((size_t)o.rounds),
        .handoffs = std::vector<double>((size_t)o.rounds)};
    double spread = 0.1; // the first round's guess at most of a round
    bool went_on = true;
    for (int round = 0; round < o.rounds && went_on; ++round) {
        went_on = run_round(&d, &t, spread);
        spread = 0.6 * t.walls[t.rounds - 1];
    }
    end_source(&d);
    (void)rmdir(d.dir);
    if (!went_on) {
        (void)fprintf(stderr, "crowd: stopped\n");
        return 130;
    }
    print_tally(&o, &t);
    return 0;
}

static int sharer(int argc, char** argv)
{
    if (argc < 3) {
        (void)fprintf(stderr, "usage: crowd sharer SECONDS CMD [ARG]...\n");
        return 2;
    }
    const double seconds = number_arg(argv[1], 0, 3600, "a sharer's SECONDS");
    if (!harness::lock(0, F_SETLK, F_RDLCK, line_first_place, 1) ||
        !harness::start_sharer(-1, (int)(seconds * 1000))) {
        perror("crowd sharer: locking standard input");
        return 126;
    }
    execvp(argv[2], &argv[2]);
    perror(argv[2]);
    return 127;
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
    // The harness throws where a call fails or a wait gives up; the
    // readers end with the driver (PR_SET_PDEATHSIG).
    if (argc >= 2 && strcmp(argv[1], "run") == 0) {
        try {
            return run(argc - 1, argv + 1);
        } catch (const std::exception& e) {
            (void)fprintf(stderr, "crowd: %s\n", e.what());
            return 2;
        }
    }
    if (argc >= 2 && strcmp(argv[1], "sharer") == 0)
        return sharer(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "timens") == 0)
        return timens(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "clocks") == 0)
        return clocks();
    (void)fprintf(stderr, "usage: crowd run|sharer|timens|clocks ...\n");
    return 2;
}
