// The two UDP endpoints: ReceiveSocket on 10.0.0.1:6454, where Art-Net
// arrives and from which ArtPoll is answered, and SendSocket on
// 2.0.0.1:6454, from which ArtDmx is forwarded.
#pragma once

#include <winsock2.h>

// Posted to MainWindow for each event on ReceiveSocket: wParam is the socket,
// lParam holds the event (low word) and the error code (high word).
#define WM_SOCKET_EVENT 0x6969

enum {
    // A console sends every universe of a frame back to back, and the program
    // reads them in batches between window messages: room for several frames
    // of 256 full ArtDmx packets, with the platform's per-datagram overhead.
    // The platform may grant less (Linux caps it at net.core.rmem_max).
    RECEIVE_BUFFER_SIZE = 4 << 20,
    // While an endpoint is not bound where it belongs, how often its bind is
    // tried again (ENDPOINT_TIMER), in milliseconds.
    ENDPOINT_RETRY_MS = 1000,
};

// The main window: it receives WM_SOCKET_EVENT and owns the endpoints'
// message boxes. Set when the window is created, before the endpoints open.
extern HWND MainWindow;

// The timers of MainWindow.
enum MainWindowTimer {
    // Carries the batches on in a modal loop (forwarding.cpp).
    RECEIVE_MORE_TIMER = 1,
    // Sends the replies to ArtPoll that are due (poll_replies.cpp).
    REPLY_TIMER = 2,
    // Refreshes the window's figures once a second (ui/main_window.cpp).
    FIGURES_TIMER = 3,
    // Tries again to bind an endpoint whose address was missing
    // (endpoints.cpp).
    ENDPOINT_TIMER = 4,
};

extern SOCKET SendSocket;
extern SOCKET ReceiveSocket;

// SendSocket's local address and port as the platform reports them: all zero
// until it has them. Forwarded datagrams leave from here.
extern sockaddr_in SendEndpoint;

// Sets up the sending endpoint. A failure is silent: the socket falls back to
// a port of the platform's choosing (or to none), and ENDPOINT_TIMER tries
// 2.0.0.1:6454 again until it binds.
void OpenSendSocket();

// Reads SendEndpoint from the platform; a socket left unbound gets its port
// at its first send.
void ReadSendEndpoint();

// Sets up the receiving endpoint and its notifications to MainWindow.
// Returns -1 after telling the user what failed, 0 otherwise; after a failure
// ENDPOINT_TIMER tries again until 10.0.0.1:6454 is bound.
int OpenReceiveSocket();

// Whether ReceiveSocket is bound to 10.0.0.1:6454, where Art-Net arrives.
bool ReceiveEndpointBound();

// Whether an error reported on a socket means that the network under it went
// away (its address or its network unreachable): the endpoint is to be
// opened again rather than the program ended.
bool IsNetworkGone(int error);

// ReceiveSocket's network went away: the socket is closed, and
// ENDPOINT_TIMER binds a new one once 10.0.0.1:6454 can be bound again.
void ReopenReceiveSocket();

// ENDPOINT_TIMER: tries once to bind each endpoint that is not yet where it
// belongs; the timer stops once both are.
void OnEndpointTimer();

// Stop and restart WM_SOCKET_EVENT for ReceiveSocket; restarting posts one
// FD_READ at once if datagrams are waiting.
void PauseReceiveNotifications();
void ResumeReceiveNotifications();

void CloseSendSocket();
void CloseReceiveSocket();

// Shuts both endpoints down, closes them and releases the sockets library.
void CloseEndpoints();
