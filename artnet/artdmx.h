// Deciding what to do with one received datagram. Platform-neutral, so that
// it is tested and fuzzed natively.
#pragma once

#include <stdint.h>

#include "routing/net_types.h"

enum {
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

// The local port of our sending endpoint, network byte order, once it has
// one: 6454 on 2.0.0.1, or the port the platform chose when 2.0.0.1 is not an
// address of the host.
extern uint16_t SendEndpointPort;

// Whether a datagram came from our own sending endpoint, that is, was
// forwarded by us to our own receiving address: from 2.0.0.1:6454, or, when
// the endpoint could not have 2.0.0.1, from 10.0.0.1 at its port.
bool IsOwnSender(const sockaddr_in *sender);

// The universe a received datagram is to be forwarded for, or -1 when it is
// not ArtDmx or came from ourselves.
int ForwardedUniverse(const uint8_t *datagram, int length, const sockaddr_in *sender);
