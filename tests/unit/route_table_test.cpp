#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/route_table.h"

namespace {

std::vector<std::string> Listing()
{
    std::vector<std::string> lines;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (!IsListed((uint8_t)universe))
            continue;
        char line[ROUTE_LINE_SIZE];
        int length = FormatRouteLine((uint8_t)universe, line, sizeof line);
        lines.push_back(std::string(line, length));
    }
    return lines;
}

TEST(RouteTable, ListsRoutedUniversesInOrder)
{
    ClearRoutes();
    SetRoute(255, inet_addr("255.255.255.255"));
    SetRoute(3, inet_addr("2.0.0.13"));
    SetRoute(0, inet_addr("2.0.0.10"));
    std::vector<std::string> expected = {
        "Universe 0 send to 2.0.0.10",
        "Universe 3 send to 2.0.0.13",
        "Universe 255 send to 255.255.255.255",  // the longest line there is
    };
    EXPECT_EQ(expected, Listing());
    EXPECT_EQ(36u, expected[2].size());
}

TEST(RouteTable, NoRoutesNoLinesNoForwarding)
{
    ClearRoutes();
    EXPECT_TRUE(Listing().empty());
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe)
        EXPECT_EQ(nullptr, FindRoute((uint8_t)universe));
}

TEST(RouteTable, LaterRouteReplacesEarlier)
{
    ClearRoutes();
    SetRoute(7, inet_addr("2.0.0.1"));
    SetRoute(7, inet_addr("2.0.0.2"));
    const sockaddr_in *route = FindRoute(7);
    ASSERT_NE(nullptr, route);
    EXPECT_EQ(AF_INET, route->sin_family);
    EXPECT_EQ(htons(6454), route->sin_port);
    EXPECT_EQ(inet_addr("2.0.0.2"), route->sin_addr.s_addr);
    EXPECT_EQ(std::vector<std::string>{"Universe 7 send to 2.0.0.2"}, Listing());
}

}  // namespace
