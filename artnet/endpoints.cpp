#include "artnet/endpoints.h"

#include <mswsock.h>

#include "artnet/addresses.h"
#include "artnet/artdmx.h"

// Not in every SDK's headers.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

HWND MainWindow;
SOCKET SendSocket = INVALID_SOCKET;
SOCKET ReceiveSocket = INVALID_SOCKET;
sockaddr_in SendEndpoint;

namespace {

const WORD SOCKETS_VERSION = MAKEWORD(2, 2);
const char CRITICAL_ERROR_CAPTION[] = "Critical Error";
const long RECEIVE_EVENTS = FD_READ | FD_CLOSE;

sockaddr_in SendBindAddress;
sockaddr_in ReceiveBindAddress;
WSADATA SendSocketsData;
WSADATA ReceiveSocketsData;

// Each side starts the sockets library for itself; every start-up that
// succeeded is matched by one WSACleanup in the teardown.
int SocketsStartups;

bool ReceiveBound;

void FillBindAddress(sockaddr_in *address, const char *local)
{
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = inet_addr(local);
    address->sin_port = htons(ARTNET_PORT);
}

int ReportCriticalError(const char *text)
{
    MessageBoxA(MainWindow, text, CRITICAL_ERROR_CAPTION, MB_ICONERROR);
    return -1;
}

// Windows reports an ICMP message that a datagram sent from a UDP socket
// brought back (port unreachable, TTL expired) as a failure of the socket's
// next receive. The receiving socket sends the replies to ArtPoll: a console
// that polled and closed its port would make receives fail. Both reports
// are turned off, as UDP servers on Windows do; where the platform cannot
// (Wine accepts the first and ignores it), the receive loop still takes
// WSAECONNRESET for what it is.
void IgnoreIcmpErrors(SOCKET socket)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    (void)WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, NULL, 0, &returned, NULL, NULL);
    (void)WSAIoctl(socket, SIO_UDP_NETRESET, &report, sizeof report, NULL, 0, &returned, NULL, NULL);
}

}  // namespace

void OpenSendSocket()
{
    if (WSAStartup(SOCKETS_VERSION, &SendSocketsData) != 0)
        return;
    ++SocketsStartups;
    FillBindAddress(&SendBindAddress, SEND_ADDRESS);
    SendSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    shutdown(SendSocket, SD_RECEIVE);
    // Without 2.0.0.1 on the host the platform picks a source address at each
    // send, and packets still go out; the socket is given its port now rather
    // than at the first send, so that the loop guard knows it from the start.
    // With 2.0.0.1:6454 taken by another program the socket stays unbound,
    // as it would be after any other failure, and gets its port at its first
    // send.
    if (bind(SendSocket, (const sockaddr *)&SendBindAddress, sizeof SendBindAddress) != 0 &&
        WSAGetLastError() == WSAEADDRNOTAVAIL) {
        sockaddr_in anyAddress = {};
        anyAddress.sin_family = AF_INET;
        (void)bind(SendSocket, (const sockaddr *)&anyAddress, sizeof anyAddress);
    }
    ReadSendEndpoint();
}

void ReadSendEndpoint()
{
    sockaddr_in local = {};
    int localLength = sizeof local;
    if (getsockname(SendSocket, (sockaddr *)&local, &localLength) == 0)
        SendEndpoint = local;
}

int OpenReceiveSocket()
{
    if (WSAStartup(SOCKETS_VERSION, &ReceiveSocketsData) != 0)
        return ReportCriticalError("Winsock initialization failed");
    ++SocketsStartups;

    ReceiveSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (ReceiveSocket == INVALID_SOCKET)
        return ReportCriticalError("Socket creation failed");

    if (WSAAsyncSelect(ReceiveSocket, MainWindow, WM_SOCKET_EVENT, RECEIVE_EVENTS) != 0)
        return ReportCriticalError("WSAAsyncSelect failed");

    FillBindAddress(&ReceiveBindAddress, RECEIVE_ADDRESS);
    // Not shut for sending: the replies to ArtPoll leave from here.
    IgnoreIcmpErrors(ReceiveSocket);
    int size = RECEIVE_BUFFER_SIZE;
    setsockopt(ReceiveSocket, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof size);
    // Without 10.0.0.1 nothing can ever arrive: say so rather than list
    // routes that carry nothing.
    if (bind(ReceiveSocket, (const sockaddr *)&ReceiveBindAddress, sizeof ReceiveBindAddress) != 0)
        return ReportCriticalError("Socket bind failed");
    ReceiveBound = true;
    return 0;
}

bool ReceiveEndpointBound()
{
    return ReceiveBound;
}

void PauseReceiveNotifications()
{
    WSAAsyncSelect(ReceiveSocket, MainWindow, 0, 0);
}

void ResumeReceiveNotifications()
{
    WSAAsyncSelect(ReceiveSocket, MainWindow, WM_SOCKET_EVENT, RECEIVE_EVENTS);
}

void CloseSendSocket()
{
    WSAAsyncSelect(SendSocket, MainWindow, 0, 0);
    closesocket(SendSocket);
}

void CloseReceiveSocket()
{
    WSAAsyncSelect(ReceiveSocket, MainWindow, 0, 0);
    closesocket(ReceiveSocket);
    ReceiveBound = false;
}

void CloseEndpoints()
{
    shutdown(ReceiveSocket, SD_BOTH);
    shutdown(SendSocket, SD_BOTH);
    CloseSendSocket();
    CloseReceiveSocket();
    for (; SocketsStartups > 0; --SocketsStartups)
        WSACleanup();
}
