// Compares the whole route table with the routes a case expects.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "routing/route_table.h"
#include "settings_cases.h"

inline void ExpectRoutes(const std::vector<ExpectedRoute> &expected)
{
    sockaddr_in wanted[UNIVERSE_COUNT];
    memset(wanted, 0, sizeof wanted);
    for (const ExpectedRoute &route : expected) {
        wanted[route.universe].sin_family = AF_INET;
        wanted[route.universe].sin_port = htons(ARTNET_PORT);
        wanted[route.universe].sin_addr.s_addr = inet_addr(route.address);
    }
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        char got[ROUTE_LINE_SIZE] = "unrouted";
        if (IsListed((uint8_t)universe))
            FormatRouteLine((uint8_t)universe, got, sizeof got);
        EXPECT_EQ(0, memcmp(&wanted[universe], &RouteTable[universe], sizeof(sockaddr_in)))
            << "universe " << universe << " holds: " << got;
    }
}
