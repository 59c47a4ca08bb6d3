// Receiving one datagram and forwarding it when it is ArtDmx for a routed
// universe.
#pragma once

#include <stdint.h>

#include "artnet/artdmx.h"

// The one datagram buffer: every receive writes into it and every forward
// sends from it.
extern uint8_t ReceiveBuffer[RECEIVE_LENGTH];

enum {
    // Datagrams taken per read notification, at most. A batch's own cost
    // (pausing and resuming the notifications, a trip through the message
    // loop) is about that of two or three datagrams, about 1 % of a full
    // batch; and a full batch is some 25 ms of work under Wine on two CPUs,
    // so that input, painting and closing are still served in time under a
    // flood.
    DRAIN_LIMIT = 256,
};

// Handles one read notification of ReceiveSocket.
void ReceiveDatagram();

// Resumes the notifications that a full batch left paused while a modal box
// was up; called when that box's loop finds its queue empty, and when the
// box ends.
void ResumeHeldNotifications();

// Sends the `length` bytes received into ReceiveBuffer to the universe's
// route, if it has one.
void ForwardUniverse(uint8_t universe, int length);
