// relay.exe: the benchmark's baseline. The least a Windows program can do to
// route ArtDmx: one blocking recvfrom on 10.0.0.1:6454, the same checks of the
// datagram that velkin makes, one sendto from 2.0.0.1:6454 to the universe's
// route from C:\Zendrel.cfg. No window, no message loop: run under the same
// Wine as velkin.exe, it measures what the platform allows.
//
//   relay.exe [SECONDS]    runs for SECONDS (default 600), then exits 0
//
// Prints "relay ready, N routes" once both sockets are bound; exits 1 when the
// settings cannot be read or a socket cannot be set up.
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const int PORT = 6454;
const int RECEIVE_LENGTH = 572;
const int HEADER_LENGTH = 18;
const int SETTINGS_LIMIT = 6000;

sockaddr_in Routes[256];
bool Routed[256];
unsigned long OwnAddress;

int ReadSettings()
{
    FILE *file = fopen("C:\\Zendrel.cfg", "rb");
    if (file == NULL)
        return -1;
    static char raw[SETTINGS_LIMIT + 1], text[SETTINGS_LIMIT + 1];
    size_t count = fread(raw, 1, SETTINGS_LIMIT, file);
    fclose(file);
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        if (raw[i] == 0x1A)
            break;
        if (raw[i] == '\r' && i + 1 < count && raw[i + 1] == '\n')
            continue;
        text[length++] = raw[i];
    }
    text[length] = 0;
    int routes = 0;
    char *token = strtok(text, "\n");  // the header line
    while (token != NULL) {
        char *universe = strtok(NULL, "\n");
        if (universe == NULL || strncmp(universe, "#end", 4) == 0)
            break;
        char *address = strtok(NULL, "\n");
        if (address == NULL || strncmp(address, "#end", 4) == 0)
            break;
        int u = (int)(strtoul(universe, NULL, 10) & 0xFF);
        memset(&Routes[u], 0, sizeof Routes[u]);
        Routes[u].sin_family = AF_INET;
        Routes[u].sin_port = htons(PORT);
        Routes[u].sin_addr.s_addr = inet_addr(address);
        if (!Routed[u])
            ++routes;
        Routed[u] = true;
        token = address;
    }
    return routes;
}

SOCKET Bound(const char *address, int receiveBuffer)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return s;
    if (receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(PORT);
    local.sin_addr.s_addr = inet_addr(address);
    if (bind(s, (const sockaddr *)&local, sizeof local) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool IsArtDmx(const unsigned char *d, int length)
{
    return length >= HEADER_LENGTH && memcmp(d, "Art-Net", 8) == 0 && d[8] == 0x00 &&
           d[9] == 0x50;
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
    OwnAddress = inet_addr("2.0.0.1");
    SOCKET receiver = Bound("10.0.0.1", 1 << 20);
    SOCKET sender = Bound("2.0.0.1", 0);
    if (receiver == INVALID_SOCKET || sender == INVALID_SOCKET) {
        printf("relay: cannot bind 10.0.0.1:%d and 2.0.0.1:%d (error %d)\n", PORT, PORT,
               WSAGetLastError());
        return 1;
    }
    // Wakes up now and then to check the time limit.
    DWORD timeout = 200;
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    printf("relay ready, %d routes\n", routes);
    fflush(stdout);

    unsigned char buffer[RECEIVE_LENGTH];
    long forwarded = 0;
    ULONGLONG stop = GetTickCount64() + (ULONGLONG)(seconds * 1000);
    while (GetTickCount64() < stop) {
        sockaddr_in from;
        int fromLength = sizeof from;
        int length = recvfrom(receiver, (char *)buffer, sizeof buffer, 0, (sockaddr *)&from,
                              &fromLength);
        if (length == SOCKET_ERROR || !IsArtDmx(buffer, length))
            continue;
        if (from.sin_port == htons(PORT) && from.sin_addr.s_addr == OwnAddress)
            continue;
        int universe = buffer[14];
        if (!Routed[universe])
            continue;
        if (sendto(sender, (const char *)buffer, length, 0, (const sockaddr *)&Routes[universe],
                   sizeof Routes[universe]) == length)
            ++forwarded;
    }
    printf("relay: %ld forwarded\n", forwarded);
    closesocket(receiver);
    closesocket(sender);
    WSACleanup();
    return 0;
}
