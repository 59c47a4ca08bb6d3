// The universe routes: one sockaddr_in per universe, all zero unless routed.
#pragma once

#include <stdint.h>

#include "routing/net_types.h"

enum {
    // Every route sends to this port at its address: Art-Net's, where nodes
    // listen.
    ROUTE_PORT = 6454,
    UNIVERSE_COUNT = 256,
    // "Universe 255 send to 255.255.255.255" is 36 characters.
    ROUTE_LINE_SIZE = 40,
};

extern sockaddr_in RouteTable[UNIVERSE_COUNT];

// Routes a universe to an address (network byte order, as inet_addr gives it),
// replacing any earlier route of that universe.
void SetRoute(uint8_t universe, uint32_t address);

// Forgets every route; the program never needs it, the tests do.
void ClearRoutes();

// The route that packets of a universe are forwarded to, or NULL when none.
const sockaddr_in *FindRoute(uint8_t universe);

// Whether the window lists the universe.
bool IsListed(uint8_t universe);

// Writes the listing line of a routed universe, "Universe 3 send to 2.0.0.10",
// and returns its length.
int FormatRouteLine(uint8_t universe, char *line, int size);
