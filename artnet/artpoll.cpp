#include "artnet/artpoll.h"

#include <stdio.h>
#include <string.h>

#include "artnet/addresses.h"
#include "artnet/artdmx.h"
#include "artnet/version.h"
#include "routing/route_table.h"

namespace {

const uint8_t ARTNET_ID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
const int OP_POLL = 0x2000;
const int OP_POLL_REPLY = 0x2100;
const int PROTOCOL_VERSION = 14;
const int PROTVER_OFFSET = 10;  // high byte first

// The ArtPollReply fields that velkin fills, as Art-Net 4 lays them out.
// Multi-byte fields are high byte first unless said otherwise; every field
// not named here is zero.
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
    REPLY_GOOD_INPUT = 178,
    REPLY_GOOD_OUTPUT_A = 182,
    REPLY_SW_IN = 186,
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
// GoodOutputB: RDM disabled (bit 7), continuous output (bit 6): every
// packet goes on as it comes.
const uint8_t GOOD_OUTPUT_B = 0xC0;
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
    bool waiting;
    uint32_t address;
    uint32_t due;   // when its next reply may go
    int nextIndex;  // its next reply
};

Poller Pollers[PENDING_POLLER_COUNT];

// What the reply rate has left: thousandths of a reply, one second's worth
// at most.
const uint32_t FULL_CREDIT = REPLY_RATE * 1000u;
uint32_t Credit = FULL_CREDIT;
uint32_t CreditTime;
bool CreditTimeSet;

void Refill(uint32_t now)
{
    if (!CreditTimeSet) {
        CreditTime = now;
        CreditTimeSet = true;
        return;
    }
    uint32_t elapsed = now - CreditTime;
    CreditTime = now;
    if (elapsed >= 1000u) {
        Credit = FULL_CREDIT;
        return;
    }
    Credit += elapsed * REPLY_RATE;
    if (Credit > FULL_CREDIT)
        Credit = FULL_CREDIT;
}

bool IsDue(const Poller &poller, uint32_t now)
{
    return (int32_t)(now - poller.due) >= 0;
}

// The waiting poller whose turn comes first, or NULL.
Poller *FirstInTurn()
{
    Poller *first = NULL;
    for (int i = 0; i < PENDING_POLLER_COUNT; ++i) {
        Poller *poller = &Pollers[i];
        if (!poller->waiting)
            continue;
        if (first == NULL || (int32_t)(poller->due - first->due) < 0)
            first = poller;
    }
    return first;
}

int RoutedCount()
{
    int count = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe)
        count += FindRoute((uint8_t)universe) != NULL ? 1 : 0;
    return count;
}

// The universe that reply `index` lists, or -1 for the reply with no ports.
int ReplyUniverse(int index)
{
    int found = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe)
        if (FindRoute((uint8_t)universe) != NULL && found++ == index)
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
    return !IsOwnSender(sender, own);
}

int PollReplyCount()
{
    int count = RoutedCount();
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
    int routed = RoutedCount();
    int universe = ReplyUniverse(index);
    char report[NODE_REPORT_SIZE];
    (void)snprintf(report, sizeof report, "#%04x [%04u] %d universe%s routed", RC_POWER_OK,
             (unsigned)(sent % 10000), routed, routed == 1 ? "" : "s");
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
        reply[REPLY_GOOD_OUTPUT_B + port] = GOOD_OUTPUT_B;
    }
}

bool NotePoll(uint32_t poller, uint32_t now, uint32_t delayMs)
{
    Poller *free = NULL;
    for (Poller &p : Pollers) {
        if (p.waiting && p.address == poller)
            return true;
        if (!p.waiting && free == NULL)
            free = &p;
    }
    if (free == NULL)
        return false;
    free->waiting = true;
    free->address = poller;
    free->due = now + (delayMs < (uint32_t)REPLY_DELAY_LIMIT_MS ? delayMs : (uint32_t)REPLY_DELAY_LIMIT_MS);
    free->nextIndex = 0;
    return true;
}

bool NextDueReply(uint32_t now, uint32_t *poller, int *index)
{
    Refill(now);
    Poller *first = FirstInTurn();
    if (first == NULL || !IsDue(*first, now) || Credit < 1000u)
        return false;
    Credit -= 1000u;
    *poller = first->address;
    *index = first->nextIndex++;
    if (first->nextIndex >= PollReplyCount())
        first->waiting = false;
    return true;
}

int MsUntilNextReply(uint32_t now)
{
    Refill(now);
    Poller *first = FirstInTurn();
    if (first == NULL)
        return -1;
    int32_t untilDue = (int32_t)(first->due - now);
    int untilCredit = Credit >= 1000u ? 0 : (int)((1000u - Credit + REPLY_RATE - 1) / REPLY_RATE);
    int wait = untilDue > 0 ? (int)untilDue : 0;
    return wait > untilCredit ? wait : untilCredit;
}

void ClearPollers()
{
    memset(Pollers, 0, sizeof Pollers);
    Credit = FULL_CREDIT;
    CreditTimeSet = false;
}
