#include "artnet/forwarding.h"

#include <windows.h>

#include "artnet/endpoints.h"
#include "routing/route_table.h"

uint8_t ReceiveBuffer[RECEIVE_LENGTH];

namespace {

// Set while a full batch has left the notifications paused for a modal box's
// loop: see ForwardBatch.
bool HeldForModalLoop;

// Set from the moment a full batch posts WM_RECEIVE_MORE until it arrives.
bool MorePosted;

// Receives one datagram and forwards it if it is ArtDmx for a routed
// universe. Returns false once nothing more is waiting: WSAAsyncSelect made
// the socket non-blocking, and pausing the notifications does not make it
// blocking again, so an empty queue fails the receive with WSAEWOULDBLOCK
// instead of waiting.
bool ForwardNextDatagram()
{
    sockaddr_in sender;
    int senderLength = sizeof sender;
    int length = recvfrom(ReceiveSocket, (char *)ReceiveBuffer, RECEIVE_LENGTH, 0,
                          (sockaddr *)&sender, &senderLength);
    if (length == SOCKET_ERROR)
        // A datagram longer than the buffer fails with WSAEMSGSIZE and is
        // dropped; the ones behind it are still there.
        return WSAGetLastError() == WSAEMSGSIZE;
    int universe = ForwardedUniverse(ReceiveBuffer, length, &sender, &SendEndpoint);
    if (universe >= 0)
        ForwardUniverse((uint8_t)universe, length);
    return true;
}

// Forwards datagrams with the notifications paused: a batch of up to
// DRAIN_LIMIT, and while the batches come full and no message is waiting,
// the next one at once, up to RUN_LIMIT of them.
void ForwardBatch()
{
    for (int batch = 0; batch < RUN_LIMIT; ++batch) {
        int taken = 0;
        while (taken < DRAIN_LIMIT && ForwardNextDatagram())
            ++taken;
        if (taken < DRAIN_LIMIT) {
            ResumeReceiveNotifications();
            return;
        }
        // A modal box (the About box, a message box) runs its own message
        // loop, which shows the box only once it finds the queue empty, and
        // which takes input only when no posted message is waiting. Under a
        // flood, the next batch would always be waiting before that loop
        // looks: the box would stay hidden and deaf to keys until the flood
        // ends. So while such a box has the main window disabled, a full
        // batch leaves the notifications paused until the box's loop finds
        // its queue empty and tells its owner (WM_ENTERIDLE), or the box
        // ends (WM_ENABLE): ResumeHeldNotifications.
        if (!IsWindowEnabled(MainWindow)) {
            HeldForModalLoop = true;
            return;
        }
        // Looking at the queue costs one request to the platform; a trip
        // through the message loop for the next batch costs three.
        if (HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0)
            break;
    }
    MorePosted = PostMessageA(MainWindow, WM_RECEIVE_MORE, 0, 0) != FALSE;
    if (!MorePosted)
        ResumeReceiveNotifications();
}

}  // namespace

// One notification takes datagrams in batches of up to DRAIN_LIMIT, in order,
// and returns to the message loop once a message is waiting after a batch (or
// after RUN_LIMIT batches), so that input, painting and closing are served
// between batches. Each receive that leaves data queued would post another
// FD_READ, and a batch would leave a pile of stale notifications ahead of all
// other messages; so notifications are paused while datagrams keep coming. A
// batch that ends with nothing left resumes them, which posts a single FD_READ
// if datagrams have come in since. A full batch that returns to the loop
// leaves them paused and posts WM_RECEIVE_MORE for the next: pausing and
// resuming would cost, on every batch of a flood, as many requests to the
// platform's socket layer as forwarding a datagram does.
void ReceiveDatagram()
{
    // A notification queued before the pause took effect: the batch already
    // posted takes its datagrams.
    if (MorePosted)
        return;
    PauseReceiveNotifications();
    ForwardBatch();
}

void ReceiveMore()
{
    MorePosted = false;
    ForwardBatch();
}

void ResumeHeldNotifications()
{
    if (!HeldForModalLoop)
        return;
    HeldForModalLoop = false;
    ResumeReceiveNotifications();
}

// The datagram goes out as it came in, at its own length: never padded with
// what earlier datagrams left in the buffer, never cut.
void ForwardUniverse(uint8_t universe, int length)
{
    const sockaddr_in *route = ForwardRoute(universe);
    if (route == NULL)
        return;
    int sent = sendto(SendSocket, (const char *)ReceiveBuffer, length, 0,
                      (const sockaddr *)route, sizeof *route);
    // An unbound send socket got its port from this send: the loop guard
    // needs it before the datagram can come back.
    if (sent != SOCKET_ERROR && SendEndpoint.sin_port == 0)
        ReadSendEndpoint();
}
