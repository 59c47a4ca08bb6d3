// Receiving one datagram and forwarding it when it is ArtDmx for a routed
// universe.
#pragma once

#include <stdint.h>

#include "artnet/artdmx.h"

// The one datagram buffer: every receive writes into it and every forward
// sends from it.
extern uint8_t ReceiveBuffer[RECEIVE_LENGTH];

enum {
    // Datagrams taken per read notification, at most.
    DRAIN_LIMIT = 16,
};

// Handles one read notification of ReceiveSocket.
void ReceiveDatagram();

// Sends the `length` bytes received into ReceiveBuffer to the universe's
// route, if it has one.
void ForwardUniverse(uint8_t universe, int length);
