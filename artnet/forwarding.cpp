#include "artnet/forwarding.h"

#include "artnet/endpoints.h"
#include "routing/route_table.h"

uint8_t ReceiveBuffer[RECEIVE_LENGTH];

namespace {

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

}  // namespace

// One notification takes up to DRAIN_LIMIT datagrams, in order, then returns
// to the message loop so that input, painting and closing are served between
// batches. Each receive that leaves data queued would post another FD_READ,
// and a batch would leave a pile of stale notifications ahead of all other
// messages; so notifications are paused for the batch, and resuming them
// posts a single FD_READ if datagrams are still waiting.
void ReceiveDatagram()
{
    PauseReceiveNotifications();
    for (int taken = 0; taken < DRAIN_LIMIT && ForwardNextDatagram(); ++taken) {
    }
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
