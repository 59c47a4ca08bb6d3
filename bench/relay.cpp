// relay.exe: the benchmark's baseline. The least a Windows program can do to
// route ArtDmx: one blocking recvfrom on 10.0.0.1:6454, the check that velkin
// makes of each datagram, one sendto from 2.0.0.1:6454 to the universe's route.
// The settings and the check are velkin's own (the platform-neutral core), so
// the two differ only in how they wait for datagrams: no window, no message
// loop here. Its receive buffer is the largest the platform grants, so that
// run under the same Wine as velkin.exe it measures what the platform allows.
//
//   relay.exe [SECONDS]    runs for SECONDS (default 600), then exits 0
//
// Prints "relay ready, N routes, receive buffer B bytes (asked A)" once both
// sockets are bound, B as getsockopt reports it; exits 1 when C:\Zendrel.cfg
// cannot be read or a socket cannot be set up.
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "artnet/addresses.h"
#include "artnet/artdmx.h"
#include "routing/route_table.h"
#include "routing/settings_text.h"

namespace {

// Far more than any platform grants: the platform caps it (Linux at
// net.core.rmem_max) and getsockopt tells what it kept.
const int RECEIVE_BUFFER_REQUEST = 1 << 30;

sockaddr_in SendEndpoint;

// C:\Zendrel.cfg read as velkin reads it: one read of at most the read limit,
// the text-mode rules, then velkin's parser. Returns the number of routed
// universes, or -1 when the file cannot be read.
int ReadSettings()
{
    FILE *file = fopen("C:\\Zendrel.cfg", "rb");
    if (file == NULL)
        return -1;
    static char text[SETTINGS_READ_LIMIT];
    size_t count = fread(text, 1, sizeof text, file);
    bool lineFeedFollows = count == sizeof text && text[count - 1] == '\r' && fgetc(file) == '\n';
    fclose(file);
    ParseSettings(text, DeliverSettingsText(text, count, lineFeedFollows));
    int routes = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe)
        routes += FindRoute((uint8_t)universe) != NULL;
    return routes;
}

SOCKET Bound(const char *address)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(ARTNET_PORT);
    local.sin_addr.s_addr = inet_addr(address);
    if (bind(s, (const sockaddr *)&local, sizeof local) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Asks for RECEIVE_BUFFER_REQUEST and returns what the platform reports.
int GrowReceiveBuffer(SOCKET s)
{
    int size = RECEIVE_BUFFER_REQUEST;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof size);
    int granted = 0;
    int length = sizeof granted;
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, (char *)&granted, &length) != 0)
        return -1;
    return granted;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 600;
    if (seconds <= 0 || seconds > 3600)
        seconds = 600;
    int routes = ReadSettings();
    if (routes < 0) {
        printf("relay: cannot read C:\\Zendrel.cfg\n");
        return 1;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 1;
    SOCKET receiver = Bound(RECEIVE_ADDRESS);
    SOCKET sender = Bound(SEND_ADDRESS);
    if (receiver == INVALID_SOCKET || sender == INVALID_SOCKET) {
        printf("relay: cannot bind %s:%d and %s:%d (error %d)\n", RECEIVE_ADDRESS, ARTNET_PORT,
               SEND_ADDRESS, ARTNET_PORT, WSAGetLastError());
        return 1;
    }
    int granted = GrowReceiveBuffer(receiver);
    int endpointLength = sizeof SendEndpoint;
    getsockname(sender, (sockaddr *)&SendEndpoint, &endpointLength);
    // Wakes up now and then to check the time limit.
    DWORD timeout = 200;
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    printf("relay ready, %d routes, receive buffer %d bytes (asked %d)\n", routes, granted,
           RECEIVE_BUFFER_REQUEST);
    fflush(stdout);

    static uint8_t buffer[RECEIVE_LENGTH];
    long forwarded = 0;
    ULONGLONG stop = GetTickCount64() + (ULONGLONG)(seconds * 1000);
    while (GetTickCount64() < stop) {
        sockaddr_in from;
        int fromLength = sizeof from;
        int length = recvfrom(receiver, (char *)buffer, sizeof buffer, 0, (sockaddr *)&from,
                              &fromLength);
        if (length == SOCKET_ERROR)
            continue;
        int universe = UniverseToForward(buffer, length, &from, &SendEndpoint);
        if (universe < 0)
            continue;
        const sockaddr_in *route = FindRoute((uint8_t)universe);
        if (route != NULL && sendto(sender, (const char *)buffer, length, 0,
                                    (const sockaddr *)route, sizeof *route) == length)
            ++forwarded;
    }
    printf("relay: %ld forwarded\n", forwarded);
    closesocket(receiver);
    closesocket(sender);
    WSACleanup();
    return 0;
}
