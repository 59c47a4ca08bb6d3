// Fuzzes when the replies to ArtPoll go: a run of polls, clock steps and
// sends, on a clock that starts anywhere and wraps. An input is one byte
// that picks the routes (none, 1, 16 or all 256 universes), four bytes of
// the clock's start, then steps of three bytes: an operation and its two
// arguments. Whatever the steps, the schedule must hold its rules:
//  - a reply due has an index of the series (0 to PollReplyCount() - 1);
//  - MsUntilNextReply says -1 exactly while no poller waits, and 0 exactly
//    when a reply is due; never more than Art-Net's poll interval;
//  - all pollers together get at most REPLY_RATE replies a second (a
//    second's worth at once, then the rate);
//  - with no more pollers than the table holds, none gets more than two
//    series from its first poll on and a series per POLL_INTERVAL_MS after.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>

#include "artnet/artpoll.h"
#include "routing/route_table.h"

namespace {

const size_t HEAD_BYTES = 5;  // routes, clock
const size_t STEP_BYTES = 3;
const int FEW_POLLERS = 64;   // the pollers of most steps: fewer than the table holds
// Replies sent in one step, at most, as the program sends them in one go.
const int MOST_TAKEN_A_STEP = 64;

[[noreturn]] void Fail(const char *what, long got, long limit)
{
    fprintf(stderr, "artpoll fuzz: %s: %ld (limit %ld)\n", what, got, limit);
    abort();
}

void SetRoutes(uint8_t pick)
{
    static const int COUNTS[] = {0, 1, 16, 256};
    ClearRoutes();
    for (int universe = 0; universe < COUNTS[pick % 4]; ++universe)
        SetRoute((uint8_t)universe, htonl(0x02000000u | (uint32_t)universe));
}

struct Taken {
    uint64_t first;  // when it first polled, on the run's own clock
    uint64_t count;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEAD_BYTES)
        return 0;
    SetRoutes(data[0]);
    ClearPollers();
    const long series = PollReplyCount();
    uint32_t now = (uint32_t)data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16 |
                   (uint32_t)data[4] << 24;
    uint64_t elapsed = 0;  // ms since the start, unwrapped
    uint64_t total = 0;
    bool many = false;     // more pollers than the table holds, some given way
    std::map<uint32_t, Taken> taken;
    for (size_t at = HEAD_BYTES; at + STEP_BYTES <= size; at += STEP_BYTES) {
        uint8_t op = data[at];
        uint32_t a = data[at + 1];
        uint32_t b = data[at + 2];
        switch (op % 4) {
        case 0: {
            // A poll, from one of a few pollers, or (high bit) from any of
            // 65536 addresses.
            bool wide = (op & 0x80) != 0;
            many = many || wide;
            uint32_t low = wide ? (a | b << 8) : 2 + a % FEW_POLLERS;
            if (!wide)
                taken.emplace(htonl(0x0A000000u | low), Taken{elapsed, 0});
            (void)NotePoll(htonl(0x0A000000u | low), now, b * 4);
            break;
        }
        case 1:
            // Up to 4 s on.
            now += a | (b & 0x0F) << 8;
            elapsed += a | (b & 0x0F) << 8;
            break;
        default: {
            if (op % 4 == 2) {
                ++now;
                ++elapsed;
            }
            uint32_t poller;
            int index;
            for (int step = 0; step < MOST_TAKEN_A_STEP; ++step) {
                int wait = MsUntilNextReply(now);
                bool due = PeekDueReply(now, &poller, &index);
                if (wait < -1 || wait > POLL_INTERVAL_MS)
                    Fail("MsUntilNextReply out of range", wait, POLL_INTERVAL_MS);
                if ((wait == -1) != !PollersWaiting())
                    Fail("MsUntilNextReply -1 while pollers wait, or not", wait, -1);
                if ((wait == 0) != due)
                    Fail("MsUntilNextReply 0 but no reply due, or due but not 0", wait, 0);
                if (!due)
                    break;
                if (index < 0 || index >= series)
                    Fail("reply index", index, series - 1);
                TakeDueReply(now);
                ++total;
                uint64_t rateLimit = REPLY_RATE + elapsed * REPLY_RATE / 1000 + 1;
                if (total > rateLimit)
                    Fail("replies for all pollers", (long)total, (long)rateLimit);
                Taken &mine = taken.emplace(poller, Taken{elapsed, 0}).first->second;  // polled
                ++mine.count;
                uint64_t ownLimit =
                    2 * series + (elapsed - mine.first) * series / POLL_INTERVAL_MS + 1;
                if (!many && mine.count > ownLimit)
                    Fail("replies for one poller", (long)mine.count, (long)ownLimit);
            }
            break;
        }
        }
    }
    return 0;
}
