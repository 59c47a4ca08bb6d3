// Receiving one datagram and forwarding it when it is ArtDmx for a routed
// universe.
#pragma once

#include <stdint.h>

#include "artnet/artdmx.h"
#include "artnet/endpoints.h"

// The one datagram buffer: every receive writes into it and every forward
// sends from it.
extern uint8_t ReceiveBuffer[RECEIVE_LENGTH];

enum {
    // Datagrams per batch, at most: a few milliseconds of work, so that
    // input, painting and closing are served in time under a flood, while
    // each batch's own cost (a look at the message queue, now and then a
    // trip through the message loop) is spread over many datagrams.
    DRAIN_LIMIT = 64,
    // Full batches taken one after another, at most, while no message is
    // waiting between them. Then the message loop has its turn all the same:
    // a program that retrieves no messages for 5 s is "not responding" to
    // Windows, whether or not its queue looked empty.
    RUN_LIMIT = 16,
};

// Posted to MainWindow by a full batch that returns to the message loop: the
// next batch follows, with the notifications still paused.
#define WM_RECEIVE_MORE (WM_SOCKET_EVENT + 1)

// Handles one read notification of ReceiveSocket.
void ReceiveDatagram();

// Handles WM_RECEIVE_MORE.
void ReceiveMore();

// Resumes the notifications that a full batch left paused while a modal box
// was up; called when that box's loop finds its queue empty, and when the
// box ends.
void ResumeHeldNotifications();

// Sends the `length` bytes received into ReceiveBuffer to the universe's
// route, if it has one.
void ForwardUniverse(uint8_t universe, int length);
