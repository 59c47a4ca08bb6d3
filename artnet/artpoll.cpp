#include "artnet/artpoll.h"

#include <stdio.h>
#include <string.h>

#include "artnet/addresses.h"
#include "artnet/artdmx.h"
#include "artnet/figures.h"
#include "artnet/version.h"
#include "routing/route_table.h"

namespace {

const uint8_t ARTNET_ID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
const int OP_POLL = 0x2000;
const int OP_POLL_REPLY = 0x2100;
const int PROTOCOL_VERSION = 14;
const int PROTVER_OFFSET = 10;  // high byte first

// The ArtPollReply fields that velkin fills, as Art-Net 4 lays them out.
// Multi-byte fields are high byte first unless said otherwise; every other
// field (GoodInput and SwIn among them: velkin has no inputs) is zero.
enum {
    REPLY_OPCODE = 8,        // low byte first
    REPLY_IP = 10,           // 4 bytes
    REPLY_PORT = 14,         // low byte first
    REPLY_VERSION = 16,      // VersInfoH, VersInfoL
    REPLY_NET_SWITCH = 18,
    REPLY_SUB_SWITCH = 19,
    REPLY_OEM = 20,
    REPLY_STATUS1 = 23,
    REPLY_ESTA = 24,         // low byte first
    REPLY_SHORT_NAME = 26,   // 18 bytes, NUL-terminated
    REPLY_LONG_NAME = 44,    // 64 bytes, NUL-terminated
    REPLY_NODE_REPORT = 108, // 64 bytes, NUL-terminated
    REPLY_NUM_PORTS = 172,
    REPLY_PORT_TYPES = 174,  // 4 bytes, one per port
    REPLY_GOOD_OUTPUT_A = 182,
    REPLY_SW_OUT = 190,
    REPLY_STYLE = 200,
    REPLY_BIND_IP = 207,     // 4 bytes
    REPLY_BIND_INDEX = 211,
    REPLY_STATUS2 = 212,
    REPLY_GOOD_OUTPUT_B = 213,
    REPLY_STATUS3 = 217,
    REPLY_REFRESH_RATE = 226,
    SHORT_NAME_SIZE = 18,
    LONG_NAME_SIZE = 64,
    NODE_REPORT_SIZE = 64,
};

// Oem: "unknown", the code Art-Net gives equipment without one of its own.
const uint16_t OEM_UNKNOWN = 0x00FF;
// ESTA manufacturer code: the first of the codes ESTA keeps for prototypes
// and equipment with no code of its own.
const uint16_t ESTA_PROTOTYPE = 0x7FF0;
// Status1: indicators unknown (bits 7-6 = 00), Port-Addresses set by the
// node itself, here its settings file, not by the network (bits 5-4 = 01),
// normal boot, no RDM, no UBEA.
const uint8_t STATUS1 = 0x10;
// Status2: 15-bit Port-Addresses (Art-Net 3 and 4); no web page, a static IP
// address, no DHCP, no sACN.
const uint8_t STATUS2 = 0x08;
// Status3: failsafe "hold last state" (bits 7-6 = 00), which is what a node
// does when velkin stops forwarding; nothing else to offer.
const uint8_t STATUS3 = 0x00;
const uint8_t STYLE_NODE = 0x00;
// PortTypes: outputs DMX512 (bit 7: data from Art-Net goes out; protocol 0).
const uint8_t PORT_OUTPUT_DMX512 = 0x80;
// GoodOutputA: data being transmitted (bit 7), for a universe forwarded
// within the last few seconds; nothing else velkin does applies.
const uint8_t GOOD_OUTPUT_A_TRANSMITTING = 0x80;
// GoodOutputB: RDM disabled (bit 7), continuous output (bit 6): every
// packet goes on as it comes; no RDM discovery running (bit 5) and
// background discovery disabled (bit 4), since velkin does no RDM.
const uint8_t GOOD_OUTPUT_B = 0xF0;
// RefreshRate: DMX512's own maximum, 44 frames a second.
const uint16_t REFRESH_RATE = 44;
// NodeReport's status code: RcPowerOk, the normal state.
const int RC_POWER_OK = 0x0001;

// BindIndex is one byte, counting from 1: with all 256 universes routed, the
// last reply lists two, 254 and 255, which share their Sub-Net as the ports
// of one reply must.
const int MAX_BIND_INDEX = 255;

const char SHORT_NAME[] = "velkin";
const char LONG_NAME[] = "velkin Art-Net router, " RECEIVE_ADDRESS " to " SEND_ADDRESS;

struct Poller {
    bool known;     // the entry is in use
    bool waiting;   // replies are due to it
    bool regular;   // it has polled more than once (SawBefore)
    uint32_t address;
    uint32_t lastPoll;
    uint32_t due;   // its replies may go from then on
    int nextIndex;  // its next reply
    int left;       // replies still to send it
    // Its own share of the rate: replies in POLL_INTERVAL_MS-ths, two
    // series' worth at most, as of allowanceTime; each reply takes a whole
    // one.
    uint32_t allowance;
    uint32_t allowanceTime;
};

Poller Pollers[POLLER_COUNT];
int WaitingCount;

// The sources of the latest polls, answered or not, whatever their number:
// a console polls again every few seconds, a source that polls once (or
// comes from an address forged for one poll) never does.
struct Sighting {
    bool used;
    uint32_t address;
    uint32_t time;
};
Sighting Sightings[SIGHTING_COUNT];

// Whether the next turn goes to a regular poller, when both kinds wait.
bool RegularsTurn = true;
// The poller that had the last reply: the turn goes round from there.
int LastServed = POLLER_COUNT - 1;

const uint32_t ONE_REPLY = POLL_INTERVAL_MS;
// A poller's allowance holds two series at most, and a new poller starts
// with both: a console that polls every interval, a little early or late,
// always has a whole series at hand, and so has one that polls twice as it
// starts (OLA polls again at each universe it patches), while one that
// polls faster all along gets a series per interval.
const uint32_t ALLOWANCE_SERIES = 2;

// The functions below take `series`, PollReplyCount(), from their callers,
// which count it once.

uint32_t FullAllowance(int series)
{
    return ALLOWANCE_SERIES * (uint32_t)series * ONE_REPLY;
}

// A poller's allowance at `now`: it earns a series back in POLL_INTERVAL_MS.
uint32_t AllowanceAt(const Poller &poller, uint32_t now, int series)
{
    uint32_t full = FullAllowance(series);
    uint32_t elapsed = now - poller.allowanceTime;
    if (elapsed >= ALLOWANCE_SERIES * (uint32_t)POLL_INTERVAL_MS)
        return full;
    uint32_t allowance = poller.allowance + elapsed * (uint32_t)series;
    return allowance < full ? allowance : full;
}

// Ms from `now` until the poller may have its next reply, 0 when it may now.
int32_t PollerWait(const Poller &poller, uint32_t now, int series)
{
    int32_t untilDue = (int32_t)(poller.due - now);
    uint32_t allowance = AllowanceAt(poller, now, series);
    int32_t untilAllowed =
        allowance >= ONE_REPLY ? 0 : (int32_t)((ONE_REPLY - allowance + series - 1) / series);
    int32_t wait = untilDue > untilAllowed ? untilDue : untilAllowed;
    return wait > 0 ? wait : 0;
}

// A poller that is not waiting is forgotten once it has its whole allowance
// back: until then a poll from it goes on from what it has left.
bool IsKnown(const Poller &poller, uint32_t now, int series)
{
    return poller.known &&
           (poller.waiting || AllowanceAt(poller, now, series) < FullAllowance(series));
}

// What the reply rate has left, as of CreditTime: thousandths of a reply,
// one second's worth at most. Before the first reply, the full rate.
const uint32_t FULL_CREDIT = REPLY_RATE * 1000u;
uint32_t Credit = FULL_CREDIT;
uint32_t CreditTime;
bool CreditTimeSet;

uint32_t CreditAt(uint32_t now)
{
    if (!CreditTimeSet)
        return FULL_CREDIT;
    uint32_t elapsed = now - CreditTime;
    if (elapsed >= 1000u)
        return FULL_CREDIT;
    uint32_t credit = Credit + elapsed * REPLY_RATE;
    return credit < FULL_CREDIT ? credit : FULL_CREDIT;
}

// The poller whose turn it is at `now`: the first one after the one served
// last, round the table, that may have a reply now. Regular and first-time
// pollers take turns as two groups, so that however many first-time pollers
// wait, the regulars together get half the rate or more. NULL when none may.
Poller *NextInTurn(uint32_t now, int series)
{
    if (WaitingCount == 0)
        return NULL;
    for (int pass = 0; pass < 2; ++pass) {
        bool regular = (pass == 0) == RegularsTurn;
        for (int step = 1; step <= POLLER_COUNT; ++step) {
            Poller *poller = &Pollers[(LastServed + step) % POLLER_COUNT];
            if (poller->waiting && poller->regular == regular &&
                PollerWait(*poller, now, series) == 0)
                return poller;
        }
    }
    return NULL;
}

// Whether `address` polled within REPEAT_WINDOW_MS before `now`; notes this
// poll in its place, or in place of the oldest.
bool SawBefore(uint32_t address, uint32_t now)
{
    Sighting *oldest = &Sightings[0];
    for (Sighting &sighting : Sightings) {
        if (sighting.used && sighting.address == address) {
            bool recent = now - sighting.time < (uint32_t)REPEAT_WINDOW_MS;
            sighting.time = now;
            return recent;
        }
        if (!sighting.used || (oldest->used && (int32_t)(sighting.time - oldest->time) < 0))
            oldest = &sighting;
    }
    oldest->used = true;
    oldest->address = address;
    oldest->time = now;
    return false;
}

Poller *FindPoller(uint32_t address, uint32_t now, int series)
{
    for (int i = 0; i < POLLER_COUNT; ++i)
        if (IsKnown(Pollers[i], now, series) && Pollers[i].address == address)
            return &Pollers[i];
    return NULL;
}

// The entry a new poller takes: a free one; else one whose poller has had
// its series (not a regular's, for a first poll); else, for a poller that
// polled before, the entry of a first-time poller still waiting, which
// gives way. The one polled longest ago of its kind; NULL when none may go.
Poller *EntryForNewPoller(uint32_t now, int series, bool repeat)
{
    Poller *best = NULL;
    int bestRank = 3;
    for (Poller &p : Pollers) {
        if (!IsKnown(p, now, series))
            return &p;
        int rank = 3;
        if (!p.waiting && (repeat || !p.regular))
            rank = 1;
        else if (p.waiting && repeat && !p.regular)
            rank = 2;
        if (rank == 3)
            continue;
        if (rank < bestRank || (rank == bestRank && (int32_t)(p.lastPoll - best->lastPoll) < 0)) {
            best = &p;
            bestRank = rank;
        }
    }
    return bestRank < 3 ? best : NULL;
}

int AdvertisedCount()
{
    int count = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe)
        count += IsAdvertised((uint8_t)universe) ? 1 : 0;
    return count;
}

// The universe that port `index` of the replies lists (reply `index`, or
// the second port of the last of 255), or -1 for the reply with no ports.
int ReplyUniverse(int index)
{
    int found = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe)
        if (IsAdvertised((uint8_t)universe) && found++ == index)
            return universe;
    return -1;
}

void PutText(uint8_t *field, int size, const char *text)
{
    (void)snprintf((char *)field, size, "%s", text);
}

void PutAddress(uint8_t *field, uint32_t hostOrder)
{
    field[0] = (uint8_t)(hostOrder >> 24);
    field[1] = (uint8_t)(hostOrder >> 16);
    field[2] = (uint8_t)(hostOrder >> 8);
    field[3] = (uint8_t)hostOrder;
}

}  // namespace

bool IsPollToAnswer(const uint8_t *datagram, int length, const sockaddr_in *sender,
                    const sockaddr_in *own)
{
    if (length < ARTPOLL_MIN_LENGTH || memcmp(datagram, ARTNET_ID, sizeof ARTNET_ID) != 0)
        return false;
    int opCode = datagram[ARTNET_OPCODE_OFFSET] | datagram[ARTNET_OPCODE_OFFSET + 1] << 8;
    int version = datagram[PROTVER_OFFSET] << 8 | datagram[PROTVER_OFFSET + 1];
    if (opCode != OP_POLL || version < PROTOCOL_VERSION)
        return false;
    uint32_t address = ntohl(sender->sin_addr.s_addr);
    if ((address >> 24) != 10 || address == 0x0A000000 || address == 0x0AFFFFFF)
        return false;
    // Replies go to port 6454 of the poller: from 10.0.0.1 that is our own
    // receiving endpoint, and each reply would come straight back to us.
    if (address == RECEIVE_ADDRESS_VALUE)
        return false;
    return !IsOwnSender(sender, own);
}

bool IsAdvertised(uint8_t universe)
{
    // FindRoute's test, read in place: the replies count the routes often.
    const sockaddr_in &route = RouteTable[universe];
    return route.sin_port == htons(ROUTE_PORT) && route.sin_addr.s_addr != INADDR_NONE &&
           route.sin_addr.s_addr != INADDR_ANY;
}

int PollReplyCount()
{
    int count = AdvertisedCount();
    if (count == 0)
        return 1;
    return count < MAX_BIND_INDEX ? count : MAX_BIND_INDEX;
}

void FillPollReply(uint8_t reply[ARTPOLLREPLY_LENGTH], int index, uint32_t sent)
{
    memset(reply, 0, ARTPOLLREPLY_LENGTH);
    memcpy(reply, ARTNET_ID, sizeof ARTNET_ID);
    reply[REPLY_OPCODE] = (uint8_t)OP_POLL_REPLY;
    reply[REPLY_OPCODE + 1] = (uint8_t)(OP_POLL_REPLY >> 8);
    PutAddress(reply + REPLY_IP, RECEIVE_ADDRESS_VALUE);
    reply[REPLY_PORT] = (uint8_t)ARTNET_PORT;
    reply[REPLY_PORT + 1] = (uint8_t)(ARTNET_PORT >> 8);
    reply[REPLY_VERSION] = VELKIN_VERSION_MAJOR;
    reply[REPLY_VERSION + 1] = VELKIN_VERSION_MINOR;
    reply[REPLY_OEM] = (uint8_t)(OEM_UNKNOWN >> 8);
    reply[REPLY_OEM + 1] = (uint8_t)OEM_UNKNOWN;
    reply[REPLY_STATUS1] = STATUS1;
    reply[REPLY_ESTA] = (uint8_t)ESTA_PROTOTYPE;
    reply[REPLY_ESTA + 1] = (uint8_t)(ESTA_PROTOTYPE >> 8);
    PutText(reply + REPLY_SHORT_NAME, SHORT_NAME_SIZE, SHORT_NAME);
    PutText(reply + REPLY_LONG_NAME, LONG_NAME_SIZE, LONG_NAME);
    int routed = AdvertisedCount();
    int universe = ReplyUniverse(index);
    char report[NODE_REPORT_SIZE];
    int sending = 0;
    for (int u = 0; u < UNIVERSE_COUNT; ++u)
        sending += IsAdvertised((uint8_t)u) && RecentlyForwarded((uint8_t)u) ? 1 : 0;
    // Art-Net's "#xxxx [yyyy] zzzz": status code, replies counted, the text.
    (void)snprintf(report, sizeof report, "#%04x [%04u] %d routed, %d sending, %u pps in, %u out",
                   RC_POWER_OK, (unsigned)(sent % 10000), routed, sending,
                   (unsigned)ReceivedRate(), (unsigned)ForwardedRate());
    PutText(reply + REPLY_NODE_REPORT, NODE_REPORT_SIZE, report);
    reply[REPLY_STYLE] = STYLE_NODE;
    PutAddress(reply + REPLY_BIND_IP, RECEIVE_ADDRESS_VALUE);
    // Devices with more than four ports list them in several replies, told
    // apart by BindIndex, counting from 1.
    reply[REPLY_BIND_INDEX] = (uint8_t)(index + 1);
    reply[REPLY_STATUS2] = STATUS2;
    reply[REPLY_STATUS3] = STATUS3;
    reply[REPLY_REFRESH_RATE] = (uint8_t)(REFRESH_RATE >> 8);
    reply[REPLY_REFRESH_RATE + 1] = (uint8_t)REFRESH_RATE;
    if (universe < 0)
        return;
    // One output port per reply, two in the last of 255. velkin routes on
    // the SubUni byte and ignores Net, so it lists Net 0 only: a console that
    // follows the replies sends it exactly the universes it routes.
    int ports = index == MAX_BIND_INDEX - 1 ? routed - index : 1;
    reply[REPLY_NUM_PORTS + 1] = (uint8_t)ports;
    reply[REPLY_NET_SWITCH] = 0;
    reply[REPLY_SUB_SWITCH] = (uint8_t)(universe >> 4);
    for (int port = 0; port < ports; ++port) {
        int listed = ReplyUniverse(index + port);
        reply[REPLY_PORT_TYPES + port] = PORT_OUTPUT_DMX512;
        // The Universe is SwOut's low nibble; the high one repeats the
        // Sub-Net, for controllers (OLA among them) that compare the whole
        // byte with their Sub-Net and Universe.
        reply[REPLY_SW_OUT + port] = (uint8_t)listed;
        reply[REPLY_GOOD_OUTPUT_A + port] =
            RecentlyForwarded((uint8_t)listed) ? GOOD_OUTPUT_A_TRANSMITTING : 0;
        reply[REPLY_GOOD_OUTPUT_B + port] = GOOD_OUTPUT_B;
    }
}

bool NotePoll(uint32_t poller, uint32_t now, uint32_t delayMs)
{
    bool repeat = SawBefore(poller, now);
    int series = PollReplyCount();
    Poller *entry = FindPoller(poller, now, series);
    if (entry == NULL) {
        entry = EntryForNewPoller(now, series, repeat);
        if (entry == NULL)
            return false;
        if (entry->waiting)
            --WaitingCount;
        memset(entry, 0, sizeof *entry);
        entry->known = true;
        entry->address = poller;
        entry->allowance = FullAllowance(series);
        entry->allowanceTime = now;
    }
    entry->regular = entry->regular || repeat;
    entry->lastPoll = now;
    if (entry->waiting) {
        entry->left = series;
        return true;
    }
    entry->waiting = true;
    entry->due = now + (delayMs < (uint32_t)REPLY_DELAY_LIMIT_MS ? delayMs : (uint32_t)REPLY_DELAY_LIMIT_MS);
    entry->nextIndex = 0;
    entry->left = series;
    ++WaitingCount;
    return true;
}

bool PeekDueReply(uint32_t now, uint32_t *poller, int *index)
{
    if (CreditAt(now) < 1000u)
        return false;
    const Poller *next = NextInTurn(now, PollReplyCount());
    if (next == NULL)
        return false;
    *poller = next->address;
    *index = next->nextIndex;
    return true;
}

void TakeDueReply(uint32_t now)
{
    uint32_t credit = CreditAt(now);
    int series = PollReplyCount();
    Poller *next = NextInTurn(now, series);
    if (credit < 1000u || next == NULL)
        return;
    Credit = credit - 1000u;
    CreditTime = now;
    CreditTimeSet = true;
    next->allowance = AllowanceAt(*next, now, series) - ONE_REPLY;
    next->allowanceTime = now;
    LastServed = (int)(next - Pollers);
    RegularsTurn = !next->regular;
    next->nextIndex = (next->nextIndex + 1) % series;
    if (--next->left == 0) {
        next->waiting = false;
        --WaitingCount;
    }
}

bool PollersWaiting()
{
    return WaitingCount > 0;
}

int MsUntilNextReply(uint32_t now)
{
    if (WaitingCount == 0)
        return -1;
    int series = PollReplyCount();
    int32_t wait = INT32_MAX;
    for (const Poller &p : Pollers) {
        if (!p.waiting)
            continue;
        int32_t until = PollerWait(p, now, series);
        if (until < wait)
            wait = until;
    }
    uint32_t credit = CreditAt(now);
    int32_t untilCredit = credit >= 1000u ? 0 : (int32_t)((1000u - credit + REPLY_RATE - 1) / REPLY_RATE);
    return (int)(wait > untilCredit ? wait : untilCredit);
}

void ClearPollers()
{
    memset(Pollers, 0, sizeof Pollers);
    memset(Sightings, 0, sizeof Sightings);
    RegularsTurn = true;
    WaitingCount = 0;
    LastServed = POLLER_COUNT - 1;
    Credit = FULL_CREDIT;
    CreditTimeSet = false;
}
