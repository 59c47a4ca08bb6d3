// Answering ArtPoll: which polls are answered, every field of the replies
// for several route sets, read back by the offsets of Art-Net 4's
// ArtPollReply table, and how many replies go out, and when.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "artnet/artpoll.h"
#include "artnet/figures.h"
#include "case_names.h"
#include "routing/route_table.h"

namespace {

std::vector<uint8_t> ArtPoll(int length = 14)
{
    std::vector<uint8_t> packet = {
        'A', 'r', 't', '-', 'N', 'e', 't', 0,  // ID
        0x00, 0x20,                            // OpCode OpPoll, low byte first
        0, 14,                                 // ProtVerHi, ProtVerLo
        0x00,                                  // Flags
        0x10,                                  // DiagPriority
    };
    packet.resize(length);  // zero-filled past the 14 bytes
    return packet;
}

// "a.b.c.d:port" as a sockaddr_in.
sockaddr_in Endpoint(const char *text)
{
    std::string address(text);
    size_t colon = address.find(':');
    sockaddr_in endpoint;
    memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = inet_addr(address.substr(0, colon).c_str());
    endpoint.sin_port = htons((uint16_t)atoi(address.c_str() + colon + 1));
    return endpoint;
}

// One datagram: whether it is a poll to answer.
struct PollCase {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *sender;
    const char *own;  // our sending endpoint
    bool answered;
};

void PrintTo(const PollCase &c, std::ostream *out)
{
    *out << '"' << c.name << "\", " << c.bytes.size() << " bytes from " << c.sender
         << ", our endpoint " << c.own;
}

std::vector<PollCase> PollCases()
{
    std::vector<uint8_t> badId = ArtPoll();
    badId[7] = 'X';
    std::vector<uint8_t> reply = ArtPoll();
    reply[9] = 0x21;  // ArtPollReply
    std::vector<uint8_t> dmx = ArtPoll(18);
    dmx[9] = 0x50;  // ArtDmx
    std::vector<uint8_t> address = ArtPoll(107);
    address[9] = 0x60;  // ArtAddress
    std::vector<uint8_t> swapped = ArtPoll();
    swapped[8] = 0x20;
    swapped[9] = 0x00;
    std::vector<uint8_t> version13 = ArtPoll();
    version13[11] = 13;
    std::vector<uint8_t> version256 = ArtPoll();
    version256[10] = 1;
    version256[11] = 0;
    const char *const CONSOLE = "10.0.0.2:6454";
    const char *const BOUND = "2.0.0.1:6454";
    return {
        {"Art-Net 4's 14 bytes", ArtPoll(), CONSOLE, BOUND, true},
        {"with the targeted mode's fields", ArtPoll(22), CONSOLE, BOUND, true},
        {"from another port", ArtPoll(), "10.0.0.2:50000", BOUND, true},
        {"from anywhere in 10.0.0.0/8", ArtPoll(), "10.200.3.4:6454", BOUND, true},
        {"a later protocol version", version256, CONSOLE, BOUND, true},
        {"one byte short", ArtPoll(13), CONSOLE, BOUND, false},
        {"ID and OpCode only", ArtPoll(10), CONSOLE, BOUND, false},
        {"a wrong ID", badId, CONSOLE, BOUND, false},
        {"ArtPollReply", reply, CONSOLE, BOUND, false},
        {"ArtDmx", dmx, CONSOLE, BOUND, false},
        {"ArtAddress", address, CONSOLE, BOUND, false},
        {"OpCode bytes swapped", swapped, CONSOLE, BOUND, false},
        {"ProtVer 13", version13, CONSOLE, BOUND, false},
        {"from the node network", ArtPoll(), "2.0.0.10:6454", BOUND, false},
        {"from our own sending endpoint", ArtPoll(), BOUND, BOUND, false},
        {"from elsewhere", ArtPoll(), "192.168.1.20:6454", BOUND, false},
        {"from the broadcast address of 10.0.0.0/8", ArtPoll(), "10.255.255.255:6454", BOUND,
         false},
        {"from the network address of 10.0.0.0/8", ArtPoll(), "10.0.0.0:6454", BOUND, false},
        {"from the limited broadcast address", ArtPoll(), "255.255.255.255:6454", BOUND, false},
        {"from a multicast address", ArtPoll(), "224.0.0.1:6454", BOUND, false},
        // Without 2.0.0.1 our endpoint has a port of the platform's choosing
        // on every address, 10.0.0.1 included.
        {"from our own endpoint, unbound", ArtPoll(), "10.0.0.1:50000", "0.0.0.0:50000", false},
        // The replies would go to 10.0.0.1:6454, our own receiving endpoint.
        {"from 10.0.0.1, our own receiving endpoint", ArtPoll(), "10.0.0.1:6454", BOUND, false},
        {"from 10.0.0.1, another program", ArtPoll(), "10.0.0.1:50001", BOUND, false},
        {"from 10.0.0.1, another program, unbound", ArtPoll(), "10.0.0.1:50001", "0.0.0.0:50000",
         false},
    };
}

class WhichPolls : public ::testing::TestWithParam<PollCase> {};

TEST_P(WhichPolls, AreAnswered)
{
    const PollCase &c = GetParam();
    sockaddr_in sender = Endpoint(c.sender);
    sockaddr_in own = Endpoint(c.own);
    EXPECT_EQ(c.answered, IsPollToAnswer(c.bytes.data(), (int)c.bytes.size(), &sender, &own))
        << c.name << ": " << c.bytes.size() << " bytes from " << c.sender << ", our endpoint "
        << c.own;
}

INSTANTIATE_TEST_SUITE_P(ArtPoll, WhichPolls, ::testing::ValuesIn(PollCases()),
                         [](const ::testing::TestParamInfo<PollCase> &info) {
                             return TestNameFrom(info.param.name);
                         });

// -- the replies ------------------------------------------------------------------

// One ArtPollReply read back field by field, at Art-Net 4's offsets.
struct Reply {
    explicit Reply(const uint8_t *b) : bytes(b, b + ARTPOLLREPLY_LENGTH) {}
    int U8(int offset) const { return bytes[offset]; }
    int HighFirst(int offset) const { return bytes[offset] << 8 | bytes[offset + 1]; }
    int LowFirst(int offset) const { return bytes[offset] | bytes[offset + 1] << 8; }
    std::string Address(int offset) const
    {
        return std::to_string(bytes[offset]) + "." + std::to_string(bytes[offset + 1]) + "." +
               std::to_string(bytes[offset + 2]) + "." + std::to_string(bytes[offset + 3]);
    }
    // A text field: what comes before its NUL, which it must hold.
    std::string Text(int offset, int size) const
    {
        const char *text = (const char *)&bytes[offset];
        size_t length = strnlen(text, size);
        EXPECT_LT(length, (size_t)size) << "no NUL in the field at " << offset;
        for (int i = (int)length; i < size; ++i)
            EXPECT_EQ(0, bytes[offset + i]) << "after the text at " << offset;
        return std::string(text, length);
    }
    std::vector<uint8_t> bytes;
};

void SetRoutes(const std::vector<int> &universes)
{
    ClearRoutes();
    for (int universe : universes)
        SetRoute((uint8_t)universe, inet_addr("2.0.0.10"));
}

std::vector<Reply> Replies()
{
    std::vector<Reply> replies;
    for (int index = 0; index < PollReplyCount(); ++index) {
        uint8_t reply[ARTPOLLREPLY_LENGTH + 1];
        reply[ARTPOLLREPLY_LENGTH] = 0xA5;  // a guard: nothing written past the reply
        FillPollReply(reply, index, (uint32_t)index);
        EXPECT_EQ(0xA5, reply[ARTPOLLREPLY_LENGTH]);
        replies.emplace_back(reply);
    }
    return replies;
}

// Every reply's fields that do not depend on the routes.
void ExpectCommonFields(const Reply &r, int index)
{
    SCOPED_TRACE("reply " + std::to_string(index));
    EXPECT_EQ(std::string("Art-Net\0", 8), std::string(r.bytes.begin(), r.bytes.begin() + 8));
    EXPECT_EQ(0x2100, r.LowFirst(8)) << "OpCode";
    EXPECT_EQ("10.0.0.1", r.Address(10)) << "IP Address";
    EXPECT_EQ(6454, r.LowFirst(14)) << "Port";
    EXPECT_EQ(0x0100, r.HighFirst(16)) << "VersInfo: 1.0";
    EXPECT_EQ(0, r.U8(18)) << "NetSwitch";
    EXPECT_EQ(0x00FF, r.HighFirst(20)) << "Oem: unknown";
    EXPECT_EQ(0, r.U8(22)) << "UbeaVersion";
    EXPECT_EQ(0x10, r.U8(23)) << "Status1: Port-Addresses set by the node";
    EXPECT_EQ(0x7FF0, r.LowFirst(24)) << "EstaMan";
    EXPECT_EQ("velkin", r.Text(26, 18)) << "ShortName";
    EXPECT_EQ("velkin Art-Net router, 10.0.0.1 to 2.0.0.1", r.Text(44, 64)) << "LongName";
    for (int offset = 178; offset < 190; ++offset)
        EXPECT_EQ(0, r.U8(offset)) << "GoodInput, GoodOutputA, SwIn at " << offset;
    for (int offset = 194; offset < 200; ++offset)
        EXPECT_EQ(0, r.U8(offset)) << "AcnPriority, SwMacro, SwRemote, spare at " << offset;
    EXPECT_EQ(0, r.U8(200)) << "Style: StNode";
    for (int offset = 201; offset < 207; ++offset)
        EXPECT_EQ(0, r.U8(offset)) << "MAC";
    EXPECT_EQ("10.0.0.1", r.Address(207)) << "BindIp";
    EXPECT_EQ(index + 1, r.U8(211)) << "BindIndex";
    EXPECT_EQ(0x08, r.U8(212)) << "Status2: 15-bit Port-Address";
    EXPECT_EQ(0, r.U8(217)) << "Status3";
    for (int offset = 218; offset < 226; ++offset)
        EXPECT_EQ(0, r.U8(offset)) << "DefaultRespUID, User at " << offset;
    EXPECT_EQ(44, r.HighFirst(226)) << "RefreshRate";
    for (int offset = 228; offset < ARTPOLLREPLY_LENGTH; ++offset)
        EXPECT_EQ(0, r.U8(offset)) << "BackgroundQueuePolicy, Filler at " << offset;
}

struct RouteSet {
    const char *name;
    std::vector<int> universes;
};

void PrintTo(const RouteSet &set, std::ostream *out)
{
    *out << set.name << ": " << set.universes.size() << " universes routed";
}

class PollReplies : public ::testing::TestWithParam<RouteSet> {
protected:
    void TearDown() override { ClearRoutes(); }
};

std::vector<int> AllUniverses()
{
    std::vector<int> all;
    for (int universe = 255; universe >= 0; --universe)
        all.push_back(universe);
    return all;
}

const RouteSet ROUTE_SETS[] = {
    {"None", {}},
    {"One", {7}},
    {"Universes15And16", {16, 15}},
    {"All256", AllUniverses()},
};

// One reply per routed universe, in universe order, each with one DMX512
// output port at Net 0, Sub-Net universe / 16 (in SubSwitch, and again in
// SwOut's high nibble), Universe universe % 16 (SwOut's low nibble); with
// no route, one reply with no ports. BindIndex is one byte: with all 256
// routed, the 255th reply lists universes 254 and 255.
TEST_P(PollReplies, OnePerRoutedUniverseInOrder)
{
    std::vector<int> universes = GetParam().universes;
    SetRoutes(universes);
    std::sort(universes.begin(), universes.end());
    std::vector<Reply> replies = Replies();
    ASSERT_EQ(universes.empty() ? 1u : std::min<size_t>(universes.size(), 255), replies.size());
    for (size_t i = 0; i < replies.size(); ++i) {
        const Reply &r = replies[i];
        ExpectCommonFields(r, (int)i);
        SCOPED_TRACE("reply " + std::to_string(i));
        std::string report = "#0001 [" + std::string(4 - std::to_string(i).size(), '0') +
                             std::to_string(i) + "] " + std::to_string(universes.size()) +
                             " routed, 0 sending, 0 pps in, 0 out";
        EXPECT_EQ(report, r.Text(108, 64)) << "NodeReport";
        if (universes.empty()) {
            EXPECT_EQ(0, r.HighFirst(172)) << "NumPorts";
            for (int offset = 174; offset < 178; ++offset)
                EXPECT_EQ(0, r.U8(offset)) << "PortTypes";
            EXPECT_EQ(0, r.U8(19)) << "SubSwitch";
            EXPECT_EQ(0, r.U8(190)) << "SwOut[0]";
            EXPECT_EQ(0, r.U8(213)) << "GoodOutputB[0]";
            continue;
        }
        std::vector<int> listed = {universes[i]};
        if (i == 254 && universes.size() == 256)
            listed.push_back(universes[255]);
        int ports = (int)listed.size();
        EXPECT_EQ(ports, r.HighFirst(172)) << "NumPorts";
        EXPECT_EQ(listed[0] / 16, r.U8(19)) << "SubSwitch";
        for (int port = 0; port < 4; ++port) {
            bool used = port < ports;
            EXPECT_EQ(used ? 0x80 : 0, r.U8(174 + port)) << "PortTypes: DMX512 output";
            EXPECT_EQ(used ? 0xF0 : 0, r.U8(213 + port))
                << "GoodOutputB: RDM off, continuous output, no RDM discovery running or "
                   "in the background";
            if (used) {
                EXPECT_EQ(listed[0] / 16, listed[port] / 16) << "one Sub-Net per reply";
                EXPECT_EQ(listed[port] % 16, r.U8(190 + port) & 0x0F) << "SwOut: Universe";
                EXPECT_EQ(listed[port] / 16, r.U8(190 + port) >> 4)
                    << "SwOut's high nibble: the Sub-Net again, as OLA reads it";
            } else if (port > 0) {
                EXPECT_EQ(0, r.U8(190 + port)) << "SwOut";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, PollReplies, ::testing::ValuesIn(ROUTE_SETS),
                         [](const ::testing::TestParamInfo<RouteSet> &info) {
                             return std::string(info.param.name);
                         });

// A route whose address was unreadable (255.255.255.255) or is 0.0.0.0 is
// listed in the window, but no console is offered it.
TEST(PollReply, RoutesThatCannotCarryAreNotOffered)
{
    ClearRoutes();
    SetRoute(5, inet_addr("2.0.0.10"));
    SetRoute(6, inet_addr("255.255.255.255"));
    SetRoute(7, inet_addr("0.0.0.0"));
    EXPECT_TRUE(IsAdvertised(5));
    EXPECT_FALSE(IsAdvertised(6));
    EXPECT_FALSE(IsAdvertised(7));
    EXPECT_FALSE(IsAdvertised(8)) << "not routed";
    ASSERT_EQ(1, PollReplyCount());
    uint8_t bytes[ARTPOLLREPLY_LENGTH];
    FillPollReply(bytes, 0, 0);
    Reply r(bytes);
    EXPECT_EQ(1, r.HighFirst(172)) << "NumPorts";
    EXPECT_EQ(5, r.U8(190)) << "SwOut[0]";
    EXPECT_EQ("#0001 [0000] 1 routed, 0 sending, 0 pps in, 0 out", r.Text(108, 64));
    // With none that can carry: the one reply with no ports.
    ClearRoutes();
    SetRoute(6, inet_addr("255.255.255.255"));
    ASSERT_EQ(1, PollReplyCount());
    FillPollReply(bytes, 0, 0);
    EXPECT_EQ(0, Reply(bytes).HighFirst(172)) << "NumPorts";
    EXPECT_EQ("#0001 [0000] 0 routed, 0 sending, 0 pps in, 0 out", Reply(bytes).Text(108, 64));
    ClearRoutes();
}

// NodeReport's counter counts the replies sent, four digits.
TEST(PollReply, NodeReportCounterWraps)
{
    SetRoutes({1});
    uint8_t bytes[ARTPOLLREPLY_LENGTH];
    FillPollReply(bytes, 0, 12345);
    EXPECT_EQ("#0001 [2345] 1 routed, 0 sending, 0 pps in, 0 out", Reply(bytes).Text(108, 64));
    ClearRoutes();
}

// A universe forwarded within the last few seconds says "data being
// transmitted" (GoodOutputA bit 7); NodeReport counts the universes sending
// and the rates in and out.
TEST(PollReply, WhatFlowsIsReported)
{
    SetRoutes({3, 4, 5});
    ClearFigures();
    sockaddr_in console = Endpoint("10.0.0.2:6454");
    RefreshFigures(0);
    for (int i = 0; i < 44; ++i) {
        CountReceived(3, &console);
        CountForwarded(3);
        CountReceived(7, &console);  // not routed
    }
    ASSERT_TRUE(RefreshFigures(1000));
    static const struct {
        int index;
        int universe;
        int goodOutputA;
    } ports[] = {{0, 3, 0x80}, {1, 4, 0}, {2, 5, 0}};
    for (const auto &p : ports) {
        uint8_t bytes[ARTPOLLREPLY_LENGTH];
        FillPollReply(bytes, p.index, 0);
        Reply r(bytes);
        EXPECT_EQ(p.universe, r.U8(190)) << "SwOut of reply " << p.index;
        EXPECT_EQ(p.goodOutputA, r.U8(182)) << "GoodOutputA of universe " << p.universe;
        EXPECT_EQ("#0001 [0000] 3 routed, 1 sending, 88 pps in, 44 out", r.Text(108, 64));
    }
    // Quiet for a few seconds: nothing transmitted any more.
    for (uint32_t now = 2000; now <= 1000u + QUIET_SECONDS * 1000u; now += 1000)
        RefreshFigures(now);
    uint8_t bytes[ARTPOLLREPLY_LENGTH];
    FillPollReply(bytes, 0, 0);
    EXPECT_EQ(0, Reply(bytes).U8(182)) << "GoodOutputA, " << QUIET_SECONDS << " s after";
    EXPECT_EQ("#0001 [0000] 3 routed, 0 sending, 0 pps in, 0 out", Reply(bytes).Text(108, 64));
    ClearFigures();
    ClearRoutes();
}

// -- when the replies go ------------------------------------------------------------

class PollSchedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearPollers();
        ClearRoutes();
    }
    void TearDown() override
    {
        ClearPollers();
        ClearRoutes();
    }
};

// The replies taken from `start` to `end` ms, at every millisecond.
std::vector<std::pair<uint32_t, int>> Take(uint32_t start, uint32_t end)
{
    std::vector<std::pair<uint32_t, int>> taken;
    for (uint32_t now = start; now != end; ++now) {
        uint32_t poller;
        int index;
        while (PeekDueReply(now, &poller, &index)) {
            taken.push_back({poller, index});
            TakeDueReply(now);
        }
    }
    return taken;
}

TEST_F(PollSchedule, RepliesGoAfterTheDelayInOrder)
{
    SetRoutes({3, 1, 200});
    uint32_t console = inet_addr("10.0.0.2");
    const uint32_t START = 0xFFFFFF00u;  // the clock wraps meanwhile
    EXPECT_EQ(-1, MsUntilNextReply(START));
    EXPECT_FALSE(PollersWaiting());
    ASSERT_TRUE(NotePoll(console, START, 300));
    EXPECT_TRUE(PollersWaiting());
    EXPECT_EQ(300, MsUntilNextReply(START));
    uint32_t poller;
    int index;
    EXPECT_FALSE(PeekDueReply(START + 299, &poller, &index));
    // Polled again while waiting: the turn it has stays.
    ASSERT_TRUE(NotePoll(console, START + 100, 0));
    std::vector<std::pair<uint32_t, int>> taken = Take(START + 300, START + 301);
    std::vector<std::pair<uint32_t, int>> expected = {{console, 0}, {console, 1}, {console, 2}};
    EXPECT_EQ(expected, taken);
    EXPECT_EQ(-1, MsUntilNextReply(START + 301));
    EXPECT_FALSE(PollersWaiting());
    // The delay is never more than the limit.
    ASSERT_TRUE(NotePoll(console, START + 3000, 5000));
    EXPECT_EQ(REPLY_DELAY_LIMIT_MS, MsUntilNextReply(START + 3000));
}

// A reply that could not go (the socket's buffer full) is not taken: the
// same one is due until it is, and then the next.
TEST_F(PollSchedule, AReplyNotTakenComesAgain)
{
    SetRoutes({1, 2});
    uint32_t console = inet_addr("10.0.0.2");
    ASSERT_TRUE(NotePoll(console, 0, 0));
    uint32_t poller = 0;
    int index = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(PeekDueReply(attempt, &poller, &index));
        EXPECT_EQ(console, poller);
        EXPECT_EQ(0, index) << "attempt " << attempt;
    }
    TakeDueReply(2);
    ASSERT_TRUE(PeekDueReply(2, &poller, &index));
    EXPECT_EQ(1, index);
    TakeDueReply(2);
    EXPECT_FALSE(PeekDueReply(2, &poller, &index));
}

// A poll that comes while its poller's series is under way makes it whole
// again: every reply comes after the latest poll, those already sent again
// too, each once.
TEST_F(PollSchedule, APollMidSeriesEndsWithAWholeSeries)
{
    SetRoutes(AllUniverses());
    uint32_t console = inet_addr("10.0.0.2");
    ASSERT_TRUE(NotePoll(console, 0, 0));
    uint32_t poller;
    int index;
    for (int sent = 0; sent < 100; ++sent) {
        ASSERT_TRUE(PeekDueReply(0, &poller, &index));
        ASSERT_EQ(sent, index);
        TakeDueReply(0);
    }
    ASSERT_TRUE(NotePoll(console, 1, 0));
    std::vector<std::pair<uint32_t, int>> after = Take(1, 10000);
    ASSERT_EQ((size_t)PollReplyCount(), after.size());
    std::vector<int> indices;
    for (const auto &reply : after)
        indices.push_back(reply.second);
    EXPECT_EQ(100, indices.front()) << "it goes on from where it was";
    std::sort(indices.begin(), indices.end());
    for (int i = 0; i < PollReplyCount(); ++i)
        EXPECT_EQ(i, indices[i]);
}

// A flood of polls from many pollers costs at most REPLY_RATE replies a
// second, however many polls come, and the table of pollers stays bounded.
TEST_F(PollSchedule, RepliesAtMostAtTheRate)
{
    SetRoutes(AllUniverses());
    int taken = 0;
    int refused = 0;
    const int SECONDS = 5;
    for (uint32_t now = 0; now < SECONDS * 1000u; ++now) {
        // A poll every millisecond, each from another console.
        uint32_t poller = htonl(0x0A000002u + now % 1000u);
        refused += NotePoll(poller, now, 0) ? 0 : 1;
        uint32_t to;
        int index;
        while (PeekDueReply(now, &to, &index)) {
            TakeDueReply(now);
            ++taken;
        }
    }
    printf("%d replies in %d s, %d polls refused\n", taken, SECONDS, refused);
    EXPECT_LE(taken, REPLY_RATE * (SECONDS + 1));
    EXPECT_GE(taken, REPLY_RATE * (SECONDS - 1)) << "the rate is there to be used";
    EXPECT_GT(refused, 0);
}

// A full table: a first poll from a new poller is refused while every entry
// waits, and a poller that polled before takes the place of the first-time
// poller polled longest ago. Entries whose series went out are taken again.
TEST_F(PollSchedule, AFullTable)
{
    for (int i = 0; i < POLLER_COUNT; ++i)
        EXPECT_TRUE(NotePoll(htonl(0x0A010000u + i), 0, 500));
    uint32_t console = htonl(0x0A0000F0u);
    EXPECT_FALSE(NotePoll(console, 1, 500)) << "a first poll, every entry waiting";
    EXPECT_TRUE(NotePoll(htonl(0x0A010000u), 2, 500)) << "one already waiting";
    EXPECT_TRUE(NotePoll(console, 3, 0)) << "its second poll";
    // With no route, each poller gets its one reply with no ports; the
    // console first. 0x0A010001, polled longest ago of the first-time
    // pollers (0x0A010000 polled again), gave way to it.
    std::vector<std::pair<uint32_t, int>> taken = Take(3, 501);
    ASSERT_EQ((size_t)POLLER_COUNT, taken.size());
    EXPECT_EQ(console, taken.front().first);
    for (const auto &reply : taken)
        EXPECT_NE(htonl(0x0A010001u), reply.first);
    EXPECT_TRUE(NotePoll(htonl(0x0A020000u), 501, 0)) << "in place of one answered";
}

// -- discovery beside other pollers -------------------------------------------------
//
// Consoles poll every 2.5 s, each poll answered after a random delay, beside
// other sources; the real scheduling code runs on a clock of its own, one
// millisecond at a time, for two minutes.

const uint32_t CONSOLE_PERIOD_MS = 2500;
const uint32_t RUN_MS = 120000;
// Replies a second are compared from then on, once every source has polled
// more than once: the first to do so have the rate to themselves until then.
const uint32_t STEADY_MS = 20000;

struct Discovery {
    const char *name;
    int routes;                // universes 0 to routes - 1
    int consoles;
    int others;                // other sources, each polling every othersPeriodMs
    uint32_t othersPeriodMs;
    int freshPerSecond;        // polls a second, each from a new address
    // Each console poll answered in full within this: a series of replies
    // after it. Among sources polling once each from new addresses, each but
    // the first, which may find the table full of them.
    uint32_t answeredWithinMs;
    bool noneGetsMore;  // no other source gets more replies a second than a console
};

const Discovery DISCOVERIES[] = {
    // Alone, a console polling every 2.5 s has its series at the full rate
    // after its delay: 255 replies in 250 ms, never paced by its allowance.
    {"ConsoleAlone", 256, 1, 0, 0, 0, REPLY_DELAY_LIMIT_MS + 300, false},
    // 410 replies a second in all, within the rate.
    {"FourConsoles", 256, 4, 0, 0, 0, 3000, false},
    {"ConsoleBesideASourcePolling100PerSecond", 256, 1, 1, 10, 0, 3000, true},
    // The rate shared: 1024 / 51 replies a second complete 255 in under 13 s,
    // 1024 / 201 in 50 s.
    {"ConsoleBesideFiftySourcesAt100PerSecondInAll", 256, 1, 50, 500, 0, 15000, true},
    {"ConsoleBeside200SourcesAt100PerSecondInAll", 256, 1, 200, 2000, 0, 60000, true},
    // A console is a regular once it polled again.
    {"ConsoleBesideNewAddressesAt10PerSecond", 256, 1, 0, 0, 10, 3000, false},
    {"ConsoleBesideNewAddressesAt100PerSecond", 256, 1, 0, 0, 100, 3000, false},
    {"ConsoleBesideNewAddressesAt300PerSecond", 256, 1, 0, 0, 300, 3000, false},
    {"SixteenRoutesConsoleBesideNewAddressesAt100PerSecond", 16, 1, 0, 0, 100, 3000, false},
};

void PrintTo(const Discovery &d, std::ostream *out)
{
    *out << d.name << ": " << d.routes << " routes, " << d.consoles << " consoles";
}

struct Timed {
    uint32_t time;
    int index;
};

struct Sim {
    std::vector<uint32_t> polls;   // a console's
    std::vector<Timed> replies;
};

class DiscoveryTable : public ::testing::TestWithParam<Discovery> {
protected:
    void SetUp() override
    {
        ClearPollers();
        ClearRoutes();
    }
    void TearDown() override
    {
        ClearPollers();
        ClearRoutes();
    }
};

// Ms from a poll until the replies after it hold every index; UINT32_MAX
// when they never do.
uint32_t WholeSeriesAfter(const Sim &sim, uint32_t poll, int series)
{
    std::vector<bool> seen(series, false);
    int missing = series;
    for (const Timed &reply : sim.replies) {
        if (reply.time < poll || seen[reply.index])
            continue;
        seen[reply.index] = true;
        if (--missing == 0)
            return reply.time - poll;
    }
    return UINT32_MAX;
}

TEST_P(DiscoveryTable, NoPollerLocksAConsoleOut)
{
    const Discovery &d = GetParam();
    std::vector<int> universes;
    for (int universe = 0; universe < d.routes; ++universe)
        universes.push_back(universe);
    SetRoutes(universes);
    const int series = PollReplyCount();
    // The same delays and starts on every platform.
    std::minstd_rand random(22);
    auto delay = [&random]() { return (uint32_t)(random() % (REPLY_DELAY_LIMIT_MS + 1)); };
    // Consoles at 10.0.0.2 on, other sources at 10.1.0.0 on, new addresses
    // at 10.2.0.0 on; each console and source starts at a time of its own.
    std::vector<uint32_t> addresses;
    std::vector<uint32_t> periods;
    std::vector<uint32_t> next;
    for (int i = 0; i < d.consoles + d.others; ++i) {
        bool console = i < d.consoles;
        addresses.push_back(htonl(console ? 0x0A000002u + i : 0x0A010000u + i));
        periods.push_back(console ? CONSOLE_PERIOD_MS : d.othersPeriodMs);
        next.push_back((uint32_t)(random() % periods.back()));
    }
    std::vector<Sim> sims(addresses.size());
    uint32_t fresh = 0x0A020000u;
    int64_t total = 0;
    int refused = 0;
    for (uint32_t now = 0; now < RUN_MS; ++now) {
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (now != next[i])
                continue;
            next[i] += periods[i];
            bool taken = NotePoll(addresses[i], now, delay());
            if ((int)i < d.consoles)
                sims[i].polls.push_back(now);
            refused += taken ? 0 : 1;
        }
        if (d.freshPerSecond > 0) {
            int due = (int)((uint64_t)(now + 1) * d.freshPerSecond / 1000 -
                            (uint64_t)now * d.freshPerSecond / 1000);
            for (int k = 0; k < due; ++k)
                (void)NotePoll(htonl(fresh++), now, delay());
        }
        uint32_t poller;
        int index;
        while (PeekDueReply(now, &poller, &index)) {
            TakeDueReply(now);
            ++total;
            for (size_t i = 0; i < addresses.size(); ++i) {
                if (addresses[i] == poller)
                    sims[i].replies.push_back({now, index});
            }
        }
    }
    EXPECT_LE(total, (int64_t)REPLY_RATE * (RUN_MS / 1000 + 1)) << "the rate for all together";

    auto steadyReplies = [](const Sim &sim) {
        return (size_t)std::count_if(sim.replies.begin(), sim.replies.end(),
                                     [](const Timed &reply) { return reply.time >= STEADY_MS; });
    };
    size_t fewestToAConsole = SIZE_MAX;
    for (int c = 0; c < d.consoles; ++c) {
        const Sim &console = sims[c];
        SCOPED_TRACE("console " + std::to_string(c));
        fewestToAConsole = std::min(fewestToAConsole, steadyReplies(console));
        int unanswered = 0;
        uint32_t slowest = 0;
        for (uint32_t poll : console.polls) {
            if (poll + d.answeredWithinMs > RUN_MS ||
                (d.freshPerSecond > 0 && poll == console.polls.front()))
                continue;
            uint32_t whole = WholeSeriesAfter(console, poll, series);
            slowest = std::max(slowest, whole);
            unanswered += whole > d.answeredWithinMs ? 1 : 0;
        }
        printf("console %d: %zu polls, the slowest answered in full after %u ms\n", c,
               console.polls.size(), slowest);
        EXPECT_EQ(0, unanswered) << "of " << console.polls.size()
                                 << " polls, not answered in full within " << d.answeredWithinMs
                                 << " ms";
    }
    size_t mostToAnother = 0;
    for (size_t i = d.consoles; i < sims.size(); ++i)
        mostToAnother = std::max(mostToAnother, steadyReplies(sims[i]));
    printf("%s: %lld replies; after %u s, %zu at least to a console, %zu at most to another "
           "source; %d polls refused\n",
           d.name, (long long)total, STEADY_MS / 1000, fewestToAConsole, mostToAnother, refused);
    if (d.noneGetsMore) {
        EXPECT_LE(mostToAnother, fewestToAConsole + fewestToAConsole / 50)
            << "replies to the most served other source, against a console's";
    }
}

INSTANTIATE_TEST_SUITE_P(Pollers, DiscoveryTable, ::testing::ValuesIn(DISCOVERIES),
                         [](const ::testing::TestParamInfo<Discovery> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
