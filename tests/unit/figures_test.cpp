// What flows, as the window and the replies show it: the counts after a
// known number of datagrams on a clock of the test's own, the universes
// that no route takes, the consoles, and bounds that hostile traffic cannot
// push.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "artnet/figures.h"
#include "routing/route_table.h"

namespace {

sockaddr_in Sender(uint32_t hostOrder)
{
    sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = htonl(hostOrder);
    sender.sin_port = htons(6454);
    return sender;
}

const uint32_t CONSOLE = 0x0A000002;  // 10.0.0.2

std::string FlowLine()
{
    char line[STATUS_LINE_SIZE];
    int length = FormatFlowLine(line, sizeof line);
    EXPECT_EQ(strlen(line), (size_t)length);
    return line;
}

std::string UnroutedLine()
{
    char line[STATUS_LINE_SIZE];
    int length = FormatUnroutedLine(line, sizeof line);
    EXPECT_EQ(strlen(line), (size_t)length);
    return line;
}

class Figures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearFigures();
        ClearRoutes();
        SetRoute(1, inet_addr("2.0.0.10"));
        SetRoute(2, inet_addr("2.0.0.11"));
    }
    void TearDown() override
    {
        ClearFigures();
        ClearRoutes();
    }
    // `count` ArtDmx for `universe` from `sender`, forwarded when routed.
    void Arrive(uint8_t universe, int count, uint32_t sender = CONSOLE)
    {
        sockaddr_in from = Sender(sender);
        for (int i = 0; i < count; ++i) {
            CountReceived(universe, &from);
            if (FindRoute(universe) != NULL)
                CountForwarded(universe);
        }
    }
};

TEST_F(Figures, RatesOfTheLastSecondAfterAKnownCount)
{
    const uint32_t START = 0xFFFFFC00u;  // the clock wraps meanwhile
    EXPECT_FALSE(RefreshFigures(START)) << "the first refresh starts the clock";
    EXPECT_EQ(-1, UniverseRate(1)) << "nothing has come yet";
    EXPECT_EQ("Nothing received", FlowLine());
    Arrive(1, 44);
    Arrive(2, 10);
    Arrive(9, 30);  // no route
    EXPECT_FALSE(RefreshFigures(START + 999)) << "not a second yet";
    ASSERT_TRUE(RefreshFigures(START + 1000));
    EXPECT_EQ(44, UniverseRate(1));
    EXPECT_EQ(10, UniverseRate(2));
    EXPECT_EQ(-1, UniverseRate(9)) << "not forwarded";
    EXPECT_EQ(84u, ReceivedRate());
    EXPECT_EQ(54u, ForwardedRate());
    EXPECT_EQ(30, UnroutedRate(9));
    EXPECT_EQ(-1, UnroutedRate(1)) << "routed";
    EXPECT_TRUE(RecentlyForwarded(1));
    EXPECT_FALSE(RecentlyForwarded(9));
    EXPECT_EQ("Received 84 pps, forwarded 54 pps, from 10.0.0.2", FlowLine());
    EXPECT_EQ("Not routed: universe 9 at 30 pps", UnroutedLine());

    // A refresh that comes late counts over the time it covers.
    Arrive(1, 88);
    ASSERT_TRUE(RefreshFigures(START + 3000));
    EXPECT_EQ(44, UniverseRate(1));
    EXPECT_EQ(0, UniverseRate(2)) << "quiet for a second: shown as 0 for a while";

    // A time before the last refresh (another clock) is no refresh.
    EXPECT_FALSE(RefreshFigures(START + 2000));
}

TEST_F(Figures, QuietForAFewSecondsIsGone)
{
    RefreshFigures(0);
    Arrive(1, 5);
    Arrive(9, 5);
    ASSERT_TRUE(RefreshFigures(1000));
    for (int second = 2; second <= QUIET_SECONDS; ++second) {
        ASSERT_TRUE(RefreshFigures((uint32_t)second * 1000u));
        EXPECT_EQ(0, UniverseRate(1)) << second << " s";
        EXPECT_EQ(0, UnroutedRate(9)) << second << " s";
        EXPECT_NE("Nothing received", FlowLine()) << second << " s";
    }
    ASSERT_TRUE(RefreshFigures((QUIET_SECONDS + 1) * 1000u));
    EXPECT_EQ(-1, UniverseRate(1));
    EXPECT_EQ(-1, UnroutedRate(9));
    EXPECT_FALSE(RecentlyForwarded(1));
    EXPECT_EQ("Nothing received", FlowLine());
    EXPECT_EQ("Not routed: none", UnroutedLine());
}

TEST_F(Figures, ConsolesTheLatestFirst)
{
    RefreshFigures(0);
    Arrive(1, 1, 0x0A000002);
    Arrive(1, 1, 0x0A000003);
    Arrive(1, 1, 0x0A000002);
    uint32_t consoles[CONSOLE_COUNT];
    ASSERT_EQ(2, RecentConsoles(consoles));
    EXPECT_EQ(htonl(0x0A000002), consoles[0]);
    EXPECT_EQ(htonl(0x0A000003), consoles[1]);
    ASSERT_TRUE(RefreshFigures(1000));
    EXPECT_EQ("Received 3 pps, forwarded 3 pps, from 10.0.0.2, 10.0.0.3", FlowLine());
}

// A sender cycling through 65,536 source addresses, every universe in turn:
// the tables stay as they are, the texts within their size.
TEST_F(Figures, HostileTrafficKeepsEverythingBounded)
{
    RefreshFigures(0);
    for (uint32_t i = 0; i < 65536; ++i) {
        sockaddr_in from = Sender(0x0A000000u + i);
        CountReceived((uint8_t)i, &from);
    }
    ASSERT_TRUE(RefreshFigures(1000));
    uint32_t consoles[CONSOLE_COUNT];
    ASSERT_EQ(CONSOLE_COUNT, RecentConsoles(consoles));
    EXPECT_EQ(htonl(0x0A00FFFFu), consoles[0]) << "the latest first";
    std::string flow = FlowLine();
    EXPECT_LT(flow.size(), (size_t)STATUS_LINE_SIZE);
    EXPECT_EQ(0u, flow.find("Received 65536 pps, forwarded 0 pps, from 10.0.255.255,")) << flow;
    std::string unrouted = UnroutedLine();
    EXPECT_EQ((size_t)STATUS_LINE_SIZE - 1, unrouted.size()) << "cut at its size";
    EXPECT_EQ("...", unrouted.substr(unrouted.size() - 3));
    EXPECT_EQ(0u, unrouted.find("Not routed: universe 0 at 256 pps, universe 3 at 256 pps"))
        << unrouted;
    // Cut at any size, never past it.
    for (int size = 1; size < 40; ++size) {
        char line[40];
        memset(line, 'x', sizeof line);
        int length = FormatUnroutedLine(line, size);
        EXPECT_LT(length, size);
        EXPECT_EQ('\0', line[length]);
        EXPECT_EQ('x', line[size]) << "written past " << size;
    }
}

}  // namespace
