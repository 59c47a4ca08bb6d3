// Answering ArtPoll: which polls are answered, every field of the replies
// for several route sets, read back by the offsets of Art-Net 4's
// ArtPollReply table, and how many replies go out, and when.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "artnet/artpoll.h"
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

TEST(ArtPoll, WhichPollsAreAnswered)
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
    static const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *sender;
        const char *own;  // our sending endpoint
        bool answered;
    } cases[] = {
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
        {"from 10.0.0.0/8's broadcast address", ArtPoll(), "10.255.255.255:6454", BOUND, false},
        {"from 10.0.0.0/8's network address", ArtPoll(), "10.0.0.0:6454", BOUND, false},
        {"from the limited broadcast address", ArtPoll(), "255.255.255.255:6454", BOUND, false},
        {"from a multicast address", ArtPoll(), "224.0.0.1:6454", BOUND, false},
        // Without 2.0.0.1 our endpoint has a port of the platform's choosing
        // on every address, 10.0.0.1 included.
        {"from our own endpoint, unbound", ArtPoll(), "10.0.0.1:50000", "0.0.0.0:50000", false},
        {"from this host, another program", ArtPoll(), "10.0.0.1:50001", "0.0.0.0:50000", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", from " + c.sender);
        sockaddr_in sender = Endpoint(c.sender);
        sockaddr_in own = Endpoint(c.own);
        EXPECT_EQ(c.answered, IsPollToAnswer(c.bytes.data(), (int)c.bytes.size(), &sender, &own));
    }
}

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
                             (universes.size() == 1 ? " universe routed" : " universes routed");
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
            EXPECT_EQ(used ? 0xC0 : 0, r.U8(213 + port))
                << "GoodOutputB: RDM off, continuous output";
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

// NodeReport's counter counts the replies sent, four digits.
TEST(PollReply, NodeReportCounterWraps)
{
    SetRoutes({1});
    uint8_t bytes[ARTPOLLREPLY_LENGTH];
    FillPollReply(bytes, 0, 12345);
    EXPECT_EQ("#0001 [2345] 1 universe routed", Reply(bytes).Text(108, 64));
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
    // The replies taken from `start` to `end` ms, at every millisecond.
    std::vector<std::pair<uint32_t, int>> Take(uint32_t start, uint32_t end)
    {
        std::vector<std::pair<uint32_t, int>> taken;
        for (uint32_t now = start; now != end; ++now) {
            uint32_t poller;
            int index;
            while (NextDueReply(now, &poller, &index))
                taken.push_back({poller, index});
        }
        return taken;
    }
};

TEST_F(PollSchedule, RepliesGoAfterTheDelayInOrder)
{
    SetRoutes({3, 1, 200});
    uint32_t console = inet_addr("10.0.0.2");
    const uint32_t START = 0xFFFFFF00u;  // the clock wraps meanwhile
    EXPECT_EQ(-1, MsUntilNextReply(START));
    ASSERT_TRUE(NotePoll(console, START, 300));
    EXPECT_EQ(300, MsUntilNextReply(START));
    uint32_t poller;
    int index;
    EXPECT_FALSE(NextDueReply(START + 299, &poller, &index));
    // Polled again while waiting: the turn it has stays.
    ASSERT_TRUE(NotePoll(console, START + 100, 0));
    std::vector<std::pair<uint32_t, int>> taken = Take(START + 300, START + 301);
    std::vector<std::pair<uint32_t, int>> expected = {{console, 0}, {console, 1}, {console, 2}};
    EXPECT_EQ(expected, taken);
    EXPECT_EQ(-1, MsUntilNextReply(START + 301));
    // The delay is never more than the limit.
    ASSERT_TRUE(NotePoll(console, START + 400, 5000));
    EXPECT_EQ(REPLY_DELAY_LIMIT_MS, MsUntilNextReply(START + 400));
}

// A flood of polls from many pollers costs at most REPLY_RATE replies a
// second, however many polls come, and the table of pollers waiting stays
// bounded.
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
        while (NextDueReply(now, &to, &index))
            ++taken;
    }
    printf("%d replies in %d s, %d polls refused\n", taken, SECONDS, refused);
    EXPECT_LE(taken, REPLY_RATE * (SECONDS + 1));
    EXPECT_GE(taken, REPLY_RATE * (SECONDS - 1)) << "the rate is there to be used";
    EXPECT_GT(refused, 0);
}

TEST_F(PollSchedule, AFullTableRefusesNewPollers)
{
    for (int i = 0; i < PENDING_POLLER_COUNT; ++i)
        EXPECT_TRUE(NotePoll(htonl(0x0A000010u + i), 0, 500));
    EXPECT_FALSE(NotePoll(htonl(0x0A0000F0u), 0, 500));
    EXPECT_TRUE(NotePoll(htonl(0x0A000010u), 0, 500)) << "one already waiting";
    // With no route, each poller gets its one reply with no ports.
    EXPECT_EQ((size_t)PENDING_POLLER_COUNT, Take(500, 501).size());
    EXPECT_TRUE(NotePoll(htonl(0x0A0000F0u), 501, 0));
}

}  // namespace
