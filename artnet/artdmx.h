// Deciding what to do with one received datagram. Platform-neutral, so that
// it is tested and fuzzed natively.
#pragma once

#include <stdint.h>

#include "routing/net_types.h"

enum {
    // Every Art-Net packet opens with the 8-byte ID "Art-Net" and its NUL,
    // then the 16-bit OpCode, low byte first.
    ARTNET_OPCODE_OFFSET = 8,
    // The ArtDmx header: ID, OpCode, ProtVer, Sequence, Physical, SubUni,
    // Net and Length, before up to 512 DMX512 slots.
    ARTDMX_HEADER_LENGTH = 18,
    ARTDMX_SUBUNI_OFFSET = 14,
    // Each receive asks for this much; a longer datagram fails the receive.
    RECEIVE_LENGTH = 572,
};

// The universe (the SubUni byte) of an Art-Net ArtDmx datagram of `length`
// bytes, or -1 when the datagram is anything else.
int ArtDmxUniverse(const uint8_t *datagram, int length);

// Whether a datagram from `sender` came from our own sending endpoint, `own`,
// as the platform reports it (getsockname; all zero while it has none): that
// is, whether we forwarded it to one of our own addresses. Bound as designed,
// to 2.0.0.1:6454, the endpoint sends from exactly there. Bound anywhere else
// (without 2.0.0.1, or with 2.0.0.1:6454 taken by another program), it sends
// from the port it has and whichever of our addresses the route picks, so a
// datagram from 10.0.0.1 or 2.0.0.1 at that port is ours. Nothing else is.
bool IsOwnSender(const sockaddr_in *sender, const sockaddr_in *own);

// The universe a received datagram is to be forwarded for, or -1 when it is
// not ArtDmx or came from our own sending endpoint `own`.
int UniverseToForward(const uint8_t *datagram, int length, const sockaddr_in *sender,
                      const sockaddr_in *own);
