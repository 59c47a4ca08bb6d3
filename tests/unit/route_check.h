// Compares the whole route table with the routes a case expects.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "routing/route_table.h"
#include "settings_cases.h"

// A route table as a reader wants it: how many universes are routed, then
// "universe -> address" for each, "3 routes: 0 -> 2.0.0.10, 1 -> 2.0.0.11,
// 17 -> 2.0.0.12". An entry that is not a plain route (AF_INET, the Art-Net
// port, zero padding) shows all its bytes as well, so no difference between
// two tables can hide in the text.
inline std::string DescribeRoutes(const sockaddr_in *table)
{
    static const sockaddr_in unrouted = {};
    static const char noPadding[sizeof unrouted.sin_zero] = {};
    std::string text;
    int count = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        const sockaddr_in &entry = table[universe];
        if (memcmp(&entry, &unrouted, sizeof entry) == 0)
            continue;
        const unsigned char *address = (const unsigned char *)&entry.sin_addr;
        char line[64];
        snprintf(line, sizeof line, "%s%d -> %u.%u.%u.%u", count == 0 ? ": " : ", ", universe,
                 address[0], address[1], address[2], address[3]);
        text += line;
        if (entry.sin_family != AF_INET || entry.sin_port != htons(ROUTE_PORT) ||
            memcmp(entry.sin_zero, noPadding, sizeof noPadding) != 0) {
            text += " (bytes";
            const unsigned char *bytes = (const unsigned char *)&entry;
            for (size_t at = 0; at < sizeof entry; ++at) {
                snprintf(line, sizeof line, " %02x", bytes[at]);
                text += line;
            }
            text += ")";
        }
        ++count;
    }
    return std::to_string(count) + (count == 1 ? " route" : " routes") + text;
}

inline void ExpectRoutes(const std::vector<ExpectedRoute> &expected)
{
    sockaddr_in wanted[UNIVERSE_COUNT];
    memset(wanted, 0, sizeof wanted);
    for (const ExpectedRoute &route : expected) {
        wanted[route.universe].sin_family = AF_INET;
        wanted[route.universe].sin_port = htons(ROUTE_PORT);
        wanted[route.universe].sin_addr.s_addr = inet_addr(route.address);
    }
    // Every byte of every universe's entry, as one check per table.
    std::string differing;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (memcmp(&wanted[universe], &RouteTable[universe], sizeof(sockaddr_in)) != 0)
            differing += (differing.empty() ? "" : ", ") + std::to_string(universe);
    }
    bool routesAsExpected = differing.empty();
    EXPECT_TRUE(routesAsExpected) << "universes that differ: " << differing
                                  << "\n  expected " << DescribeRoutes(wanted)
                                  << "\n  set      " << DescribeRoutes(RouteTable);
}
