// Forwarding what arrives on ReceiveSocket: a read notification takes the
// waiting datagrams in batches, and each ArtDmx datagram of a routed universe
// goes out to that universe's route.
#pragma once

#include <stdint.h>

#include "artnet/artdmx.h"
#include "artnet/endpoints.h"

// The one receive buffer: every receive writes into it.
extern uint8_t ReceiveBuffer[RECEIVE_LENGTH];

// How the batches go, and why: forwarding.cpp, at ForwardBatches.
enum {
    // Datagrams per batch, at most.
    DRAIN_LIMIT = 64,
    // Full batches taken one after another, at most, while no message waits.
    RUN_LIMIT = 16,
};

// Posted to MainWindow by a run of full batches that returns to velkin's own
// message loop: the next run follows, with the notifications still paused.
#define WM_RECEIVE_MORE (WM_SOCKET_EVENT + 1)

// Posted to MainWindow when the figures (figures.h) have been refreshed: once
// a second at most.
#define WM_FIGURES_REFRESHED (WM_SOCKET_EVENT + 2)

// The message loop that dispatched the message a batch runs in.
enum DispatchingLoop {
    // WinMain's, which looks for input before posted messages.
    OWN_LOOP,
    // A modal loop running inside one of the window's handlers: a menu, the
    // scroll bar's, moving or sizing, a box.
    MODAL_LOOP,
};

// Handles one FD_READ notification of ReceiveSocket.
void OnReadNotification(DispatchingLoop loop);

// Handle WM_RECEIVE_MORE and RECEIVE_MORE_TIMER: the next run of batches.
// Each comes only when the last run handed over that way.
void OnReceiveMore(DispatchingLoop loop);
void OnReceiveMoreTimer(DispatchingLoop loop);

// Refreshes the figures once their second is up, and then tells MainWindow.
// Called by FIGURES_TIMER, and at the end of every run of batches: under a
// flood the timer's message would wait for its end.
void RefreshFiguresWhenDue();

// Sends a received datagram of `length` bytes to the universe's route, if it
// has one.
void SendToRoute(const uint8_t *datagram, int length, uint8_t universe);
