// What flows through velkin, for its window and its replies to ArtPoll:
// counters that each datagram moves on, and once a second the rates of the
// second before. Platform-neutral, so that it is tested and fuzzed natively.
#pragma once

#include <stdint.h>

#include "routing/net_types.h"

enum {
    // The consoles remembered, at most: the latest to send ArtDmx.
    CONSOLE_COUNT = 8,
    // A universe, a console or an unrouted universe is shown for this long
    // after the last second in which anything came; then it is taken as gone.
    QUIET_SECONDS = 3,
};

// An ArtDmx datagram for `universe` came from `sender` (not our own sending
// endpoint); one more for the received rate, routed or not.
void CountReceived(uint8_t universe, const sockaddr_in *sender);

// A datagram went out to the route of `universe`.
void CountForwarded(uint8_t universe);

// Takes the rates of the time since the last refresh, scaled to a second,
// once `now` (ms, any clock that wraps at 2^32) is a second or more past it.
// Returns whether it did. The first call only starts the clock; a `now`
// before the last refresh is taken as not yet due.
bool RefreshFigures(uint32_t now);

// Datagrams a second received (ArtDmx, every universe) and forwarded, over
// the last second refreshed.
uint32_t ReceivedRate();
uint32_t ForwardedRate();

// Datagrams a second forwarded for `universe` over the last second, or -1
// when none has gone for QUIET_SECONDS.
int32_t UniverseRate(uint8_t universe);

// Whether anything went out for `universe` within QUIET_SECONDS.
bool RecentlyForwarded(uint8_t universe);

// Datagrams a second received for `universe`, which has no route, over the
// last second, or -1 when it is routed or none came for QUIET_SECONDS.
int32_t UnroutedRate(uint8_t universe);

// The consoles (network byte order) that sent ArtDmx within QUIET_SECONDS,
// the latest first: writes up to CONSOLE_COUNT and returns how many.
int RecentConsoles(uint32_t consoles[CONSOLE_COUNT]);

enum {
    // The status lines' texts, with their NUL.
    STATUS_LINE_SIZE = 200,
};

// The status line of what arrives: "Received 530 pps, forwarded 528 pps,
// from 10.0.0.2, 10.0.0.3", or "Nothing received" when no console sent
// within QUIET_SECONDS. Returns the length; the text is cut to `size`.
int FormatFlowLine(char *line, int size);

// The status line of the universes that arrive and no route takes:
// "Not routed: universe 1 at 44 pps, universe 7 at 44 pps", or "Not routed:
// none". Cut with "..." past `size`.
int FormatUnroutedLine(char *line, int size);

// Forgets every count; the program never needs it, the tests do.
void ClearFigures();
