#include "artnet/forwarding.h"

#include "artnet/endpoints.h"
#include "routing/route_table.h"

uint8_t ReceiveBuffer[RECEIVE_LENGTH];

// One receive per notification is enough: while datagrams remain queued
// after it, the platform posts another FD_READ.
void ReceiveDatagram()
{
    sockaddr_in sender;
    int senderLength = sizeof sender;
    // A datagram longer than the buffer fails with WSAEMSGSIZE and is dropped.
    int length = recvfrom(ReceiveSocket, (char *)ReceiveBuffer, RECEIVE_LENGTH, 0,
                          (sockaddr *)&sender, &senderLength);
    if (length == SOCKET_ERROR)
        return;
    int universe = ForwardedUniverse(ReceiveBuffer, length, &sender);
    if (universe >= 0)
        ForwardUniverse((uint8_t)universe, length);
}

// The datagram goes out as it came in, at its own length: never padded with
// what earlier datagrams left in the buffer, never cut.
void ForwardUniverse(uint8_t universe, int length)
{
    const sockaddr_in *route = ForwardRoute(universe);
    if (route == NULL)
        return;
    sendto(SendSocket, (const char *)ReceiveBuffer, length, 0, (const sockaddr *)route,
           sizeof *route);
}
