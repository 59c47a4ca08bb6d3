/*
 * loadgen: paced ArtDmx traffic and its receiving end, for velkin's benchmark
 * and load tests. Run each side inside a network namespace.
 *
 *   loadgen send --to ADDR[:PORT] [--bind ADDR[:PORT]] [--universes N] [--first U]
 *                [--slots S] [--sender ID] [--report FILE]
 *                (--phase TAG:RATE:SECONDS | --frames TAG:FPS:SECONDS | --pause SECONDS)...
 *       Sends the phases one after the other, without a gap. A --phase sends
 *       RATE packets a second, evenly paced, cycling through the universes; a
 *       --frames phase sends FPS frames a second, each frame one packet for
 *       every universe, back to back; a --pause sends nothing for a while.
 *
 *   loadgen replay --to ADDR[:PORT] --bind ADDR:PORT [--bind ...] --file FILE
 *                  --rate PPS [--report FILE]
 *       Sends the datagrams of FILE, evenly paced. FILE holds records of one
 *       byte (the index of the --bind socket to send from), two bytes of
 *       length (little-endian) and the datagram.
 *
 *   loadgen receive [--bind ADDR] [--port 6454] [--expect N] [--quiet SECONDS]
 *                   [--limit SECONDS] [--bins MS] [--report FILE]
 *       Prints "ready" once bound, then counts datagrams until N of ours are
 *       in, or nothing came for --quiet seconds after the first one, or
 *       --limit seconds passed; writes a JSON report. --bins also counts each
 *       tag's arrivals in MS-millisecond bins from the moment it was ready.
 *
 *   loadgen poll --bind ADDR:PORT --to ADDR[:PORT] [--every SECONDS] [--limit SECONDS]
 *                [--report FILE]
 *       A console that polls: prints "ready" once bound, sends an ArtPoll
 *       every --every seconds (2.5) from --bind, and counts the ArtPollReply
 *       packets that come back between one poll and the next, each reply's
 *       BindIndex (offset 211) among them. Stops polling when its standard
 *       input ends (or a line comes) or --limit seconds passed, waits one
 *       more --every for the last poll's replies, and writes a JSON report:
 *       per poll, the replies, the BindIndex values seen (and how often) and
 *       the time from the poll to its last reply.
 *
 * Every packet that `send` makes is 18 + S bytes of ArtDmx whose DMX data
 * starts with a marker, the phase's tag, the sender's id, a sequence number
 * (counting every packet of the run) and the CLOCK_MONOTONIC time just before
 * it was sent; the rest of the data is derived from those, so the receiver
 * rebuilds the whole packet and compares it byte for byte. CLOCK_MONOTONIC is
 * one clock for every namespace of a machine, so the difference between the
 * receive time and the stamp is the one-way latency. The receive time is the
 * kernel's (SO_TIMESTAMPNS) when available, converted to CLOCK_MONOTONIC.
 *
 * Everything is bounded: a run never sends more than MAX_PACKETS packets nor
 * lasts longer than MAX_SECONDS.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    ARTNET_PORT = 6454,
    HEADER_LENGTH = 18,
    MIN_SLOTS = 20,
    MAX_SLOTS = 512,
    MAX_PHASES = 32,
    MAX_BINDS = 16,
    MAX_DATAGRAM = 65536,
    BATCH = 64,
    SEQ_BITS = 24,
};

static const double MAX_SECONDS = 120.0;
static const long MAX_PACKETS = 10000000;
static const uint8_t MARKER[4] = {'V', 'L', 'K', 'B'};

__attribute__((format(printf, 1, 2), noreturn)) static void die(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "loadgen: ");
    vfprintf(stderr, format, arguments);
    fprintf(stderr, "\n");
    va_end(arguments);
    exit(2);
}

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void sleep_until(int64_t deadline)
{
    struct timespec t;
    t.tv_sec = deadline / 1000000000;
    t.tv_nsec = deadline % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR)
        ;
}

/* Sleeps when the next packet is due far enough ahead; spins otherwise, as
 * a sleep wakes up tens of microseconds late. */
static void wait_until(int64_t due)
{
    const int64_t margin = 80000;
    int64_t now = now_ns();
    if (due - now > margin)
        sleep_until(due - margin);
    while (now_ns() < due)
        ;
}

static void parse_endpoint(const char *text, struct sockaddr_in *address, int default_port)
{
    char host[64];
    const char *colon = strchr(text, ':');
    size_t length = colon ? (size_t)(colon - text) : strlen(text);
    if (length >= sizeof host)
        die("bad address %s", text);
    memcpy(host, text, length);
    host[length] = 0;
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons((uint16_t)(colon ? atoi(colon + 1) : default_port));
    if (inet_pton(AF_INET, host, &address->sin_addr) != 1)
        die("bad address %s", text);
}

static int open_socket(const struct sockaddr_in *bind_address, int buffer_option, int size)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        die("socket: %s", strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* The forcing variant needs root; the plain one caps at the sysctl limit. */
    if (setsockopt(fd, SOL_SOCKET, buffer_option, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, buffer_option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size,
                   sizeof size);
    if (bind(fd, (const struct sockaddr *)bind_address, sizeof *bind_address) != 0)
        die("bind %s:%d: %s", inet_ntoa(bind_address->sin_addr), ntohs(bind_address->sin_port),
            strerror(errno));
    return fd;
}

static double parse_number(const char *text, double low, double high, const char *what)
{
    char *end;
    double value = strtod(text, &end);
    if (end == text || *end != 0 || value < low || value > high)
        die("bad value for %s: %s", what, text);
    return value;
}

/* ---- the packet ------------------------------------------------------------ */

static uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

static void put32(uint8_t *at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = (uint8_t)(v >> (8 * i));
}

static void put64(uint8_t *at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        at[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get32(const uint8_t *at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

static uint64_t get64(const uint8_t *at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

/* Writes the whole packet: 18 + slots bytes. Everything after the stamp is
 * derived from the fields before it. */
static void build_packet(uint8_t *p, int universe, int slots, int sender, int tag, uint32_t seq,
                         uint64_t stamp)
{
    static const uint8_t id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    memcpy(p, id, 8);
    p[8] = 0x00; /* OpDmx, low byte first */
    p[9] = 0x50;
    p[10] = 0; /* protocol version 14, high byte first */
    p[11] = 14;
    p[12] = (uint8_t)(seq % 255 + 1);
    p[13] = (uint8_t)sender;
    p[14] = (uint8_t)(universe & 0xFF);
    p[15] = (uint8_t)((universe >> 8) & 0x7F);
    p[16] = (uint8_t)(slots >> 8);
    p[17] = (uint8_t)(slots & 0xFF);
    uint8_t *d = p + HEADER_LENGTH;
    memcpy(d, MARKER, 4);
    d[4] = (uint8_t)tag;
    d[5] = (uint8_t)sender;
    d[6] = 0;
    d[7] = 0;
    put32(d + 8, seq);
    put64(d + 12, stamp);
    uint64_t state = mix(stamp ^ ((uint64_t)seq << 20) ^ ((uint64_t)universe << 48) ^
                         ((uint64_t)tag << 40) ^ ((uint64_t)sender << 56));
    for (int i = 20; i < slots; i += 8) {
        state = mix(state);
        for (int j = 0; j < 8 && i + j < slots; ++j)
            d[i + j] = (uint8_t)(state >> (8 * j));
    }
}

/* ---- send ---------------------------------------------------------------- */

enum phase_kind {
    PACED,  /* packets evenly paced, cycling through the universes */
    FRAMES, /* frames of one packet for every universe, back to back */
    PAUSE,  /* nothing sent */
};

static const char *const KINDS[] = {"paced", "frames", "pause"};

struct phase {
    int tag;
    enum phase_kind kind;
    double rate;
    double seconds;
    long planned;
    long sent;
    uint32_t first_seq;
    int64_t start;
    int64_t end;
    int64_t worst_lateness;
};

static void parse_phase(const char *text, struct phase *phase)
{
    if (phase->kind == PAUSE) {
        phase->seconds = parse_number(text, 0.001, MAX_SECONDS, "--pause");
        return;
    }
    char copy[96];
    if (strlen(text) >= sizeof copy)
        die("bad phase %s", text);
    strcpy(copy, text);
    char *tag = strtok(copy, ":");
    char *rate = strtok(NULL, ":");
    char *seconds = strtok(NULL, ":");
    if (tag == NULL || rate == NULL || seconds == NULL || strtok(NULL, ":") != NULL)
        die("a phase is TAG:RATE:SECONDS, not %s", text);
    phase->tag = (int)parse_number(tag, 0, 255, "a phase's tag");
    phase->rate = parse_number(rate, 0.1, 2e6, "a phase's rate");
    phase->seconds = parse_number(seconds, 0.001, MAX_SECONDS, "a phase's seconds");
}

static void write_send_report(const char *path, struct phase *phases, int count, int universes,
                              int slots)
{
    FILE *f = path ? fopen(path, "w") : stdout;
    if (f == NULL)
        die("cannot write %s", path);
    fprintf(f, "{\"universes\": %d, \"length\": %d, \"phases\": [", universes,
            HEADER_LENGTH + slots);
    for (int i = 0; i < count; ++i) {
        struct phase *p = &phases[i];
        double elapsed = (double)(p->end - p->start) / 1e9;
        fprintf(f,
                "%s\n {\"tag\": %d, \"kind\": \"%s\", \"rate\": %.1f, \"seconds\": %.3f, "
                "\"planned\": %ld, \"sent\": %ld, \"first_seq\": %u, \"start_ns\": %lld, "
                "\"end_ns\": %lld, \"elapsed\": %.6f, \"worst_lateness_us\": %.1f}",
                i ? "," : "", p->tag, KINDS[p->kind], p->rate, p->seconds, p->planned, p->sent,
                p->first_seq, (long long)p->start, (long long)p->end, elapsed,
                (double)p->worst_lateness / 1e3);
    }
    fprintf(f, "\n]}\n");
    if (path)
        fclose(f);
}

/* ---- the command line ------------------------------------------------------ */

enum mode { SEND = 1, REPLAY = 2, RECEIVE = 4, POLL = 8 };

enum value_kind {
    NUMBER,   /* a number within [low, high] */
    TEXT,     /* kept as given */
    TO,       /* ADDR[:PORT] */
    BIND,     /* ADDR[:PORT], up to MAX_BINDS of them */
    PHASE,    /* appends a phase of the option's kind */
};

/* Everything the command line of any mode sets, with its defaults. */
static struct {
    struct sockaddr_in to;
    int have_to;
    struct sockaddr_in binds[MAX_BINDS];
    int bind_count;
    struct phase phases[MAX_PHASES];
    int phase_count;
    double universes, first, slots, sender; /* send */
    const char *file;                       /* replay */
    double rate;
    double port, expect, quiet, limit, bin_ms; /* receive */
    double every;                              /* poll */
    const char *report;
} args = {.universes = 64, .slots = MAX_SLOTS, .sender = 1, .port = ARTNET_PORT, .quiet = 1.0,
          .limit = 30.0, .every = 2.5};

static const struct option_spec {
    const char *name; /* "--", then getopt_long's name */
    unsigned modes;
    enum value_kind kind;
    double *number; /* NUMBER */
    double low, high;
    const char **text;          /* TEXT */
    int default_port;           /* TO, BIND */
    enum phase_kind phase_kind; /* PHASE */
} OPTIONS[] = {
#define IN_RANGE(target, low_, high_) .number = (target), .low = (low_), .high = (high_)
    {"--to", SEND | REPLAY | POLL, TO, .default_port = ARTNET_PORT},
    {"--bind", SEND | REPLAY | RECEIVE | POLL, BIND, .default_port = 0},
    {"--report", SEND | REPLAY | RECEIVE | POLL, TEXT, .text = &args.report},
    {"--universes", SEND, NUMBER, IN_RANGE(&args.universes, 1, 32768)},
    {"--first", SEND, NUMBER, IN_RANGE(&args.first, 0, 32767)},
    {"--slots", SEND, NUMBER, IN_RANGE(&args.slots, MIN_SLOTS, MAX_SLOTS)},
    {"--sender", SEND, NUMBER, IN_RANGE(&args.sender, 0, 255)},
    {"--phase", SEND, PHASE, .phase_kind = PACED},
    {"--frames", SEND, PHASE, .phase_kind = FRAMES},
    {"--pause", SEND, PHASE, .phase_kind = PAUSE},
    {"--file", REPLAY, TEXT, .text = &args.file},
    {"--rate", REPLAY, NUMBER, IN_RANGE(&args.rate, 1, 1e6)},
    {"--port", RECEIVE, NUMBER, IN_RANGE(&args.port, 1, 65535)},
    {"--expect", RECEIVE, NUMBER, IN_RANGE(&args.expect, 0, (double)MAX_PACKETS)},
    {"--quiet", RECEIVE, NUMBER, IN_RANGE(&args.quiet, 0.01, 60)},
    {"--limit", RECEIVE | POLL, NUMBER, IN_RANGE(&args.limit, 0.1, 600)},
    {"--every", POLL, NUMBER, IN_RANGE(&args.every, 0.1, 60)},
    {"--bins", RECEIVE, NUMBER, IN_RANGE(&args.bin_ms, 0.1, 10000)},
#undef IN_RANGE
};

/* Reads the options of `mode` (every one takes a value) into args, in the
 * order given; argv[0] is the mode. */
static void parse_options(int argc, char **argv, unsigned mode)
{
    enum { COUNT = sizeof OPTIONS / sizeof OPTIONS[0], FIRST_VALUE = 256 };
    /* getopt_long's table: the options of `mode`, each returning its index
     * in OPTIONS plus FIRST_VALUE. */
    struct option longs[COUNT + 1];
    int n = 0;
    for (int k = 0; k < COUNT; ++k) {
        if (OPTIONS[k].modes & mode)
            longs[n++] = (struct option){OPTIONS[k].name + 2, required_argument, NULL,
                                         FIRST_VALUE + k};
    }
    longs[n] = (struct option){0};
    opterr = 0;
    for (;;) {
        /* "+": no reordering, the first non-option stops; ":": a missing
         * value is ':', not '?'. Either way argv[at] is what was wrong. */
        int at = optind;
        int c = getopt_long(argc, argv, "+:", longs, NULL);
        if (c == -1)
            break;
        if (c == '?')
            die("unknown option %s", argv[at]);
        if (c == ':')
            die("%s needs a value", argv[at]);
        const struct option_spec *o = &OPTIONS[c - FIRST_VALUE];
        const char *value = optarg;
        switch (o->kind) {
        case NUMBER:
            *o->number = parse_number(value, o->low, o->high, o->name);
            break;
        case TEXT:
            *o->text = value;
            break;
        case TO:
            parse_endpoint(value, &args.to, o->default_port);
            args.have_to = 1;
            break;
        case BIND:
            if (args.bind_count == MAX_BINDS)
                die("more than %d --bind", MAX_BINDS);
            parse_endpoint(value, &args.binds[args.bind_count++], o->default_port);
            break;
        case PHASE: {
            if (args.phase_count == MAX_PHASES)
                die("more than %d phases", MAX_PHASES);
            struct phase *p = &args.phases[args.phase_count++];
            memset(p, 0, sizeof *p);
            p->kind = o->phase_kind;
            parse_phase(value, p);
            break;
        }
        }
    }
    if (optind < argc)
        die("unknown option %s", argv[optind]);
}

static int send_main(int argc, char **argv)
{
    parse_options(argc, argv, SEND);
    if (!args.have_to || args.phase_count == 0 || args.bind_count > 1)
        die("send needs --to, at least one phase and at most one --bind");
    struct sockaddr_in bind_address, to = args.to;
    parse_endpoint("0.0.0.0:0", &bind_address, 0);
    if (args.bind_count == 1)
        bind_address = args.binds[0];
    int universes = (int)args.universes, first = (int)args.first, slots = (int)args.slots;
    int sender = (int)args.sender, count = args.phase_count;
    const char *report = args.report;
    struct phase *phases = args.phases;

    double total_seconds = 0;
    long total_packets = 0;
    for (int i = 0; i < count; ++i) {
        struct phase *p = &phases[i];
        long units = (long)(p->rate * p->seconds + 0.5);
        if (units < 1)
            units = 1;
        p->planned = p->kind == PAUSE ? 0 : p->kind == FRAMES ? units * universes : units;
        total_seconds += p->seconds;
        total_packets += p->planned;
    }
    if (total_seconds > MAX_SECONDS || total_packets > MAX_PACKETS)
        die("the phases exceed the bounds of a run");

    int fd = open_socket(&bind_address, SO_SNDBUFFORCE, 8 << 20);
    uint8_t packet[HEADER_LENGTH + MAX_SLOTS];
    int length = HEADER_LENGTH + slots;
    uint32_t seq = 0;
    int next_universe = 0;
    /* A phase that cannot keep up stops at its planned time plus this much. */
    const int64_t overrun = 2000000000;

    for (int i = 0; i < count; ++i) {
        struct phase *p = &phases[i];
        int64_t start = now_ns();
        int64_t stop = start + (int64_t)(p->seconds * 1e9) + overrun;
        p->start = start;
        p->first_seq = seq;
        if (p->kind == PAUSE) {
            sleep_until(start + (int64_t)(p->seconds * 1e9));
            p->end = now_ns();
            continue;
        }
        long units = p->kind == FRAMES ? p->planned / universes : p->planned;
        for (long k = 0; k < units; ++k) {
            int64_t due = start + (int64_t)((double)k * 1e9 / p->rate);
            wait_until(due);
            int64_t late = now_ns() - due;
            if (late > p->worst_lateness)
                p->worst_lateness = late;
            if (now_ns() > stop)
                break;
            int burst = p->kind == FRAMES ? universes : 1;
            for (int b = 0; b < burst; ++b) {
                int universe = first + next_universe;
                next_universe = (next_universe + 1) % universes;
                build_packet(packet, universe, slots, sender, p->tag, seq, (uint64_t)now_ns());
                ssize_t n = sendto(fd, packet, (size_t)length, 0, (const struct sockaddr *)&to,
                                   sizeof to);
                if (n != length) {
                    /* A full queue is loss on our side: retry it once. */
                    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN))
                        n = sendto(fd, packet, (size_t)length, 0, (const struct sockaddr *)&to,
                                   sizeof to);
                    if (n != length)
                        continue;
                }
                ++seq;
                ++p->sent;
            }
            if (p->kind == FRAMES)
                next_universe = 0;
        }
        p->end = now_ns();
    }
    close(fd);
    write_send_report(report, phases, count, universes, slots);
    return 0;
}

/* ---- replay -------------------------------------------------------------- */

static int replay_main(int argc, char **argv)
{
    parse_options(argc, argv, REPLAY);
    if (!args.have_to || args.bind_count == 0 || args.file == NULL || args.rate == 0)
        die("replay needs --to, --bind, --file and --rate");
    struct sockaddr_in to = args.to, *binds = args.binds;
    int bind_count = args.bind_count;
    const char *file = args.file, *report = args.report;
    double rate = args.rate;

    FILE *in = fopen(file, "rb");
    if (in == NULL)
        die("cannot read %s", file);
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    uint8_t *data = malloc((size_t)size + 1);
    if (data == NULL || fread(data, 1, (size_t)size, in) != (size_t)size)
        die("cannot read %s", file);
    fclose(in);

    /* Checks the whole file before sending anything. */
    long records = 0;
    for (long at = 0; at < size; ++records) {
        if (at + 3 > size || data[at] >= bind_count)
            die("bad record in %s", file);
        long length = data[at + 1] | (data[at + 2] << 8);
        at += 3 + length;
        if (at > size)
            die("truncated record in %s", file);
    }
    if (records > MAX_PACKETS || (double)records / rate > MAX_SECONDS)
        die("%s exceeds the bounds of a run", file);

    int fds[MAX_BINDS];
    for (int i = 0; i < bind_count; ++i)
        fds[i] = open_socket(&binds[i], SO_SNDBUFFORCE, 8 << 20);
    long sent = 0, failed = 0;
    int64_t worst = 0;
    int64_t start = now_ns();
    long k = 0;
    for (long at = 0; at < size; ++k) {
        int index = data[at];
        long length = data[at + 1] | (data[at + 2] << 8);
        const uint8_t *datagram = data + at + 3;
        at += 3 + length;
        int64_t due = start + (int64_t)((double)k * 1e9 / rate);
        wait_until(due);
        if (now_ns() - due > worst)
            worst = now_ns() - due;
        ssize_t n = sendto(fds[index], datagram, (size_t)length, 0, (const struct sockaddr *)&to,
                           sizeof to);
        if (n < 0 && (errno == ENOBUFS || errno == EAGAIN))
            n = sendto(fds[index], datagram, (size_t)length, 0, (const struct sockaddr *)&to,
                       sizeof to);
        if (n == length)
            ++sent;
        else
            ++failed;
    }
    int64_t end = now_ns();
    for (int i = 0; i < bind_count; ++i)
        close(fds[i]);
    free(data);
    FILE *f = report ? fopen(report, "w") : stdout;
    if (f == NULL)
        die("cannot write %s", report);
    fprintf(f,
            "{\"records\": %ld, \"sent\": %ld, \"failed\": %ld, \"elapsed\": %.6f, "
            "\"worst_lateness_us\": %.1f}\n",
            records, sent, failed, (double)(end - start) / 1e9, (double)worst / 1e3);
    if (report)
        fclose(f);
    return failed == 0 ? 0 : 1;
}

/* ---- receive ------------------------------------------------------------- */

struct tag_stats {
    long count;
    long corrupt; /* marker intact, the rest not what the sender made */
    long out_of_order;
    int64_t *latencies;
    long capacity;
    int64_t first_rx, last_rx;
    uint64_t first_tx, last_tx;
    uint32_t min_seq, max_seq;
    int seen_any;
    int sender; /* of its first packet: the gaps are looked up for it */
    long *bins;
};

struct route_count {
    int universe;
    uint32_t destination;
    long count;
};

static struct tag_stats tags[256];
static uint8_t *seen[256]; /* per sender: one bit per sequence number */
static struct route_count routes[4096];
static int route_count;
static long total_datagrams, ours, foreign, corrupt, duplicates, untracked, no_destination;
static char first_corrupt[2 * 96 + 1];
static int64_t bins_start, bin_ns;
static long bin_count;

static void count_route(int universe, uint32_t destination)
{
    for (int i = 0; i < route_count; ++i) {
        if (routes[i].universe == universe && routes[i].destination == destination) {
            ++routes[i].count;
            return;
        }
    }
    if (route_count < (int)(sizeof routes / sizeof routes[0])) {
        routes[route_count].universe = universe;
        routes[route_count].destination = destination;
        routes[route_count].count = 1;
        ++route_count;
    }
}

static void record_latency(struct tag_stats *t, int64_t latency)
{
    if (t->count > t->capacity) {
        long capacity = t->capacity ? t->capacity * 2 : 65536;
        int64_t *grown = realloc(t->latencies, (size_t)capacity * sizeof *grown);
        if (grown == NULL)
            die("out of memory");
        t->latencies = grown;
        t->capacity = capacity;
    }
    t->latencies[t->count - 1] = latency;
}

/* Checks one datagram; `destination` in network byte order. */
static void take(const uint8_t *p, long length, int64_t rx, uint32_t destination)
{
    ++total_datagrams;
    if (length < HEADER_LENGTH + MIN_SLOTS || memcmp(p + HEADER_LENGTH, MARKER, 4) != 0) {
        ++foreign;
        return;
    }
    int slots = (p[16] << 8) | p[17];
    int universe = p[14] | (p[15] << 8);
    const uint8_t *d = p + HEADER_LENGTH;
    int tag = d[4], sender = d[5];
    uint32_t seq = get32(d + 8);
    uint64_t stamp = get64(d + 12);
    uint8_t expected[HEADER_LENGTH + MAX_SLOTS];
    int ok = slots >= MIN_SLOTS && slots <= MAX_SLOTS && length == HEADER_LENGTH + slots;
    if (ok) {
        build_packet(expected, universe, slots, sender, tag, seq, stamp);
        ok = memcmp(expected, p, (size_t)length) == 0;
    }
    if (!ok) {
        ++tags[tag].corrupt;
        if (corrupt++ == 0) {
            for (int i = 0; i < 96 && i < length; ++i)
                sprintf(first_corrupt + 2 * i, "%02x", p[i]);
        }
        return;
    }
    if (seq < (1u << SEQ_BITS)) {
        if (seen[sender] == NULL) {
            seen[sender] = calloc(1u << (SEQ_BITS - 3), 1);
            if (seen[sender] == NULL)
                die("out of memory");
        }
        uint8_t bit = (uint8_t)(1u << (seq & 7));
        if (seen[sender][seq >> 3] & bit) {
            ++duplicates;
            return;
        }
        seen[sender][seq >> 3] |= bit;
    } else {
        ++untracked;
    }
    ++ours;
    count_route(universe, destination);
    struct tag_stats *t = &tags[tag];
    ++t->count;
    if (t->seen_any && seq < t->max_seq)
        ++t->out_of_order;
    if (!t->seen_any || seq > t->max_seq)
        t->max_seq = seq;
    if (!t->seen_any || seq < t->min_seq)
        t->min_seq = seq;
    if (!t->seen_any) {
        t->first_rx = rx;
        t->first_tx = stamp;
        t->sender = sender;
    }
    t->seen_any = 1;
    t->last_rx = rx;
    t->last_tx = stamp;
    record_latency(t, rx - (int64_t)stamp);
    if (bin_ns > 0 && rx >= bins_start && (rx - bins_start) / bin_ns < bin_count) {
        if (t->bins == NULL && (t->bins = calloc((size_t)bin_count, sizeof *t->bins)) == NULL)
            die("out of memory");
        ++t->bins[(rx - bins_start) / bin_ns];
    }
}

static int compare_int64(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

static double percentile_us(const int64_t *sorted, long count, double fraction)
{
    if (count == 0)
        return 0;
    long index = (long)(fraction * (double)(count - 1) + 0.5);
    return (double)sorted[index] / 1e3;
}

/* The sequence numbers missing between a tag's lowest and highest: their
 * count and the first MAX_GAPS ranges, as [first, last]. */
static void write_gaps(FILE *f, const struct tag_stats *t)
{
    enum { MAX_GAPS = 32 };
    const uint8_t *bits = seen[t->sender];
    long missing = 0;
    int ranges = 0;
    fprintf(f, ", \"gaps\": [");
    if (bits != NULL && t->max_seq < (1u << SEQ_BITS)) {
        for (uint32_t seq = t->min_seq; seq <= t->max_seq; ++seq) {
            if (bits[seq >> 3] & (1u << (seq & 7)))
                continue;
            uint32_t last = seq;
            while (last + 1 <= t->max_seq && !(bits[(last + 1) >> 3] & (1u << ((last + 1) & 7))))
                ++last;
            missing += last - seq + 1;
            if (ranges++ < MAX_GAPS)
                fprintf(f, "%s[%u, %u]", ranges > 1 ? ", " : "", seq, last);
            seq = last;
        }
    }
    fprintf(f, "], \"missing_between\": %ld", missing);
}

static void write_receive_report(const char *path, int kernel_clock)
{
    FILE *f = path ? fopen(path, "w") : stdout;
    if (f == NULL)
        die("cannot write %s", path);
    fprintf(f,
            "{\"datagrams\": %ld, \"ours\": %ld, \"foreign\": %ld, \"corrupt\": %ld, "
            "\"duplicates\": %ld, \"untracked\": %ld, \"no_destination\": %ld, "
            "\"clock\": \"%s\", \"first_corrupt\": \"%s\", \"tags\": {",
            total_datagrams, ours, foreign, corrupt, duplicates, untracked, no_destination,
            kernel_clock ? "kernel" : "user", first_corrupt);
    int first = 1;
    for (int tag = 0; tag < 256; ++tag) {
        struct tag_stats *t = &tags[tag];
        if (t->count == 0 && t->corrupt == 0)
            continue;
        if (t->count > 0)
            qsort(t->latencies, (size_t)t->count, sizeof *t->latencies, compare_int64);
        fprintf(f,
                "%s\n  \"%d\": {\"count\": %ld, \"corrupt\": %ld, \"out_of_order\": %ld, "
                "\"lat_min_us\": %.1f, "
                "\"lat_p50_us\": %.1f, \"lat_p99_us\": %.1f, \"lat_max_us\": %.1f, "
                "\"first_rx_ns\": %lld, \"last_rx_ns\": %lld, \"first_tx_ns\": %llu, "
                "\"last_tx_ns\": %llu, \"min_seq\": %u, \"max_seq\": %u",
                first ? "" : ",", tag, t->count, t->corrupt, t->out_of_order,
                t->count ? (double)t->latencies[0] / 1e3 : 0.0,
                percentile_us(t->latencies, t->count, 0.5),
                percentile_us(t->latencies, t->count, 0.99),
                t->count ? (double)t->latencies[t->count - 1] / 1e3 : 0.0, (long long)t->first_rx,
                (long long)t->last_rx, (unsigned long long)t->first_tx,
                (unsigned long long)t->last_tx, t->min_seq, t->max_seq);
        write_gaps(f, t);
        if (t->bins != NULL) {
            long used = bin_count;
            while (used > 0 && t->bins[used - 1] == 0)
                --used;
            fprintf(f, ",\n   \"bins\": [");
            for (long i = 0; i < used; ++i)
                fprintf(f, "%s%ld", i ? ", " : "", t->bins[i]);
            fprintf(f, "]");
        }
        fprintf(f, "}");
        first = 0;
    }
    fprintf(f, "\n}, \"bins_start_ns\": %lld, \"bin_ms\": %.3f, \"routes\": [",
            (long long)bins_start, (double)bin_ns / 1e6);
    for (int i = 0; i < route_count; ++i) {
        struct in_addr a;
        a.s_addr = routes[i].destination;
        fprintf(f, "%s[%d, \"%s\", %ld]", i ? ", " : "", routes[i].universe, inet_ntoa(a),
                routes[i].count);
    }
    fprintf(f, "]}\n");
    if (path)
        fclose(f);
}

/* CLOCK_REALTIME minus CLOCK_MONOTONIC, read as tightly as the machine allows:
 * turns the kernel's receive stamps into CLOCK_MONOTONIC. */
static int64_t realtime_offset(void)
{
    int64_t best_gap = INT64_MAX, offset = 0;
    for (int i = 0; i < 20; ++i) {
        struct timespec r;
        int64_t before = now_ns();
        clock_gettime(CLOCK_REALTIME, &r);
        int64_t after = now_ns();
        int64_t real = (int64_t)r.tv_sec * 1000000000 + r.tv_nsec;
        if (after - before < best_gap) {
            best_gap = after - before;
            offset = real - (before + after) / 2;
        }
    }
    return offset;
}

static int receive_main(int argc, char **argv)
{
    parse_options(argc, argv, RECEIVE);
    if (args.bind_count > 1)
        die("receive takes at most one --bind");
    int port = (int)args.port;
    long expect = (long)args.expect;
    double quiet = args.quiet, limit = args.limit;
    const char *report = args.report;
    bin_ns = (int64_t)(args.bin_ms * 1e6);
    if (bin_ns > 0)
        bin_count = (long)(limit * 1e9 / (double)bin_ns) + 1;
    /* Every address when no --bind; the port is always --port's. */
    struct sockaddr_in address;
    parse_endpoint("0.0.0.0", &address, port);
    if (args.bind_count == 1)
        address = args.binds[0];
    address.sin_port = htons((uint16_t)port);
    int fd = open_socket(&address, SO_RCVBUFFORCE, 32 << 20);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    int kernel_clock = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
    struct timeval poll_interval = {0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll_interval, sizeof poll_interval);
    int64_t offset = realtime_offset();

    static uint8_t buffers[BATCH][MAX_DATAGRAM];
    static char controls[BATCH][256];
    struct mmsghdr messages[BATCH];
    struct iovec vectors[BATCH];
    printf("ready\n");
    fflush(stdout);

    int64_t start = now_ns(), last = 0;
    bins_start = start;
    int64_t hard_stop = start + (int64_t)(limit * 1e9);
    for (;;) {
        int64_t now = now_ns();
        if (now >= hard_stop)
            break;
        if (expect > 0 && ours >= expect)
            break;
        if (last != 0 && now - last >= (int64_t)(quiet * 1e9))
            break;
        for (int i = 0; i < BATCH; ++i) {
            vectors[i].iov_base = buffers[i];
            vectors[i].iov_len = MAX_DATAGRAM;
            memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        int n = recvmmsg(fd, messages, BATCH, MSG_WAITFORONE, NULL);
        if (n <= 0)
            continue;
        int64_t user_time = now_ns();
        last = user_time;
        for (int i = 0; i < n; ++i) {
            int64_t rx = user_time;
            uint32_t destination = 0;
            int have_destination = 0;
            struct msghdr *h = &messages[i].msg_hdr;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c != NULL; c = CMSG_NXTHDR(h, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    struct timespec t;
                    memcpy(&t, CMSG_DATA(c), sizeof t);
                    rx = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec - offset;
                } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    struct in_pktinfo info;
                    memcpy(&info, CMSG_DATA(c), sizeof info);
                    destination = info.ipi_addr.s_addr;
                    have_destination = 1;
                }
            }
            if (!have_destination)
                ++no_destination;
            take(buffers[i], (long)messages[i].msg_len, rx, destination);
        }
    }
    close(fd);
    write_receive_report(report, kernel_clock);
    return 0;
}

/* ---- poll ------------------------------------------------------------------ */

enum {
    ARTPOLL_LENGTH = 14,
    ARTPOLLREPLY_LENGTH = 239,
    REPLY_BIND_INDEX = 211,
    MAX_POLLS = 1024,
};

struct poll_record {
    int64_t sent;       /* when the poll went (or its sendto failed) */
    int failed;         /* its sendto failed */
    int64_t last_reply; /* when its last reply came, 0 for none */
    long replies;
    uint16_t bind_index[256]; /* how many replies carried each BindIndex */
};

static struct poll_record polls[MAX_POLLS];

/* An ArtPollReply: its length, "Art-Net\0" and OpCode 0x2100, low byte first. */
static int is_poll_reply(const uint8_t *p, long length)
{
    static const uint8_t id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    return length == ARTPOLLREPLY_LENGTH && memcmp(p, id, 8) == 0 && p[8] == 0x00 && p[9] == 0x21;
}

static void write_poll_report(const char *path, int count, long others, double every)
{
    FILE *f = path ? fopen(path, "w") : stdout;
    if (f == NULL)
        die("cannot write %s", path);
    fprintf(f, "{\"every\": %.3f, \"others\": %ld, \"polls\": [", every, others);
    for (int i = 0; i < count; ++i) {
        const struct poll_record *r = &polls[i];
        fprintf(f, "%s\n {\"sent\": %s, \"start_ns\": %lld, \"replies\": %ld, \"last_reply_ms\": ",
                i ? "," : "", r->failed ? "false" : "true", (long long)r->sent, r->replies);
        if (r->last_reply)
            fprintf(f, "%.1f", (double)(r->last_reply - r->sent) / 1e6);
        else
            fprintf(f, "null");
        /* BindIndex: count, for each one seen. */
        fprintf(f, ", \"bind_index\": {");
        int first = 1;
        for (int b = 0; b < 256; ++b) {
            if (r->bind_index[b]) {
                fprintf(f, "%s\"%d\": %u", first ? "" : ", ", b, r->bind_index[b]);
                first = 0;
            }
        }
        fprintf(f, "}}");
    }
    fprintf(f, "\n]}\n");
    if (path)
        fclose(f);
}

static int poll_main(int argc, char **argv)
{
    parse_options(argc, argv, POLL);
    if (!args.have_to || args.bind_count != 1)
        die("poll needs --to and one --bind");
    struct sockaddr_in to = args.to;
    double every = args.every;
    const char *report = args.report;
    int fd = open_socket(&args.binds[0], SO_RCVBUFFORCE, 4 << 20);
    /* The ArtPoll of a console. */
    static const uint8_t artpoll[ARTPOLL_LENGTH] = {
        'A', 'r', 't', '-', 'N', 'e', 't', 0, /* ID */
        0x00, 0x20,                           /* OpCode 0x2000 (OpPoll), low byte first */
        0, 14,                                /* ProtVer 14, high byte first */
        0x00,                                 /* Flags: replies only when polled */
        0x10,                                 /* DiagPriority: low */
    };
    printf("ready\n");
    fflush(stdout);

    const int64_t interval = (int64_t)(every * 1e9);
    int64_t start = now_ns();
    int64_t hard_stop = start + (int64_t)(args.limit * 1e9);
    int64_t next_poll = start, stop = 0;
    int count = 0, input_open = 1;
    long others = 0;
    static uint8_t buffer[MAX_DATAGRAM];
    for (;;) {
        int64_t now = now_ns();
        if (stop == 0 && (now >= hard_stop || !input_open || count == MAX_POLLS))
            stop = count ? polls[count - 1].sent + interval : now;
        if (stop != 0 && now >= stop)
            break;
        if (stop == 0 && now >= next_poll && count < MAX_POLLS) {
            struct poll_record *r = &polls[count++];
            r->sent = now;
            r->failed = sendto(fd, artpoll, sizeof artpoll, 0, (const struct sockaddr *)&to,
                               sizeof to) != (ssize_t)sizeof artpoll;
            next_poll += interval;
            continue;
        }
        int64_t until = stop ? stop : next_poll < hard_stop ? next_poll : hard_stop;
        struct pollfd waits[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        int ms = (int)((until - now) / 1000000) + 1;
        if (poll(waits, input_open ? 2 : 1, ms) < 0 && errno != EINTR)
            die("poll: %s", strerror(errno));
        if (input_open && waits[1].revents) {
            char line[64];
            input_open = 0;
            if (read(0, line, sizeof line) < 0)
                die("reading the standard input: %s", strerror(errno));
        }
        if (!(waits[0].revents & POLLIN))
            continue;
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
            int64_t rx = now_ns();
            if (count == 0 || !is_poll_reply(buffer, (long)n)) {
                ++others;
                continue;
            }
            struct poll_record *r = &polls[count - 1];
            ++r->replies;
            r->last_reply = rx;
            ++r->bind_index[buffer[REPLY_BIND_INDEX]];
        }
    }
    close(fd);
    write_poll_report(report, count, others, every);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "send") == 0)
        return send_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "replay") == 0)
        return replay_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "receive") == 0)
        return receive_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "poll") == 0)
        return poll_main(argc - 1, argv + 1);
    fprintf(stderr, "usage: loadgen send|replay|receive|poll OPTIONS (see the top of loadgen.c)\n");
    return 2;
}
