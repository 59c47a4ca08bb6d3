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

// Whether the timer that tries the binds again is running.
bool RetryTimerSet;

// SendSocket bound to 2.0.0.1:6454, as the platform reports it.
bool SendBoundAsDesigned()
{
    return SendEndpoint.sin_addr.s_addr == SendBindAddress.sin_addr.s_addr &&
           SendEndpoint.sin_port == SendBindAddress.sin_port;
}

// ENDPOINT_TIMER runs exactly while an endpoint waits for its address: with
// both bound as designed from the start it is never set, and nothing polls
// the network.
void UpdateRetryTimer()
{
    bool waiting = !ReceiveBound || !SendBoundAsDesigned();
    if (waiting && !RetryTimerSet)
        RetryTimerSet = SetTimer(MainWindow, ENDPOINT_TIMER, ENDPOINT_RETRY_MS, NULL) != 0;
    else if (!waiting && RetryTimerSet) {
        KillTimer(MainWindow, ENDPOINT_TIMER);
        RetryTimerSet = false;
    }
}

// A send socket, not yet bound.
SOCKET NewSendSocket()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET)
        shutdown(s, SD_RECEIVE);
    return s;
}

// The steps of setting up a receive socket, in order; each names the box
// that its failure shows at start-up.
enum ReceiveSetUp {
    RECEIVE_READY,
    RECEIVE_NO_SOCKET,
    RECEIVE_NO_NOTIFICATIONS,
    RECEIVE_NOT_BOUND,
};

// Sets up a receive socket: notifications to MainWindow, ICMP reports off,
// the receive buffer, the bind to 10.0.0.1:6454. *made is the socket, or
// INVALID_SOCKET when none could be made.
ReceiveSetUp SetUpReceiveSocket(SOCKET *made)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    *made = s;
    if (s == INVALID_SOCKET)
        return RECEIVE_NO_SOCKET;
    if (WSAAsyncSelect(s, MainWindow, WM_SOCKET_EVENT, RECEIVE_EVENTS) != 0)
        return RECEIVE_NO_NOTIFICATIONS;
    // Not shut for sending: the replies to ArtPoll leave from here.
    IgnoreIcmpErrors(s);
    int size = RECEIVE_BUFFER_SIZE;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof size);
    if (bind(s, (const sockaddr *)&ReceiveBindAddress, sizeof ReceiveBindAddress) != 0)
        return RECEIVE_NOT_BOUND;
    return RECEIVE_READY;
}

void CloseSocket(SOCKET s)
{
    if (s == INVALID_SOCKET)
        return;
    WSAAsyncSelect(s, MainWindow, 0, 0);
    closesocket(s);
}

// One try at 10.0.0.1:6454 on a new socket, which takes over from the one
// that waits (unbound since start-up, or closed when its network went away).
// A new socket each time: the waiting one may have been given a port by a
// reply sent from it, and a socket with a port cannot be bound again.
void RetryReceiveBind()
{
    SOCKET s;
    if (SetUpReceiveSocket(&s) != RECEIVE_READY) {
        CloseSocket(s);
        return;
    }
    CloseSocket(ReceiveSocket);
    ReceiveSocket = s;
    ReceiveBound = true;
}

// One try at 2.0.0.1:6454 on a new socket. Only once it is bound does it
// take over from SendSocket, and SendEndpoint with it, in one step between
// two messages: every send before went from the old endpoint, every send
// after goes from the new one, and the loop guard knows each in its turn.
void RetrySendBind()
{
    SOCKET s = NewSendSocket();
    if (s == INVALID_SOCKET)
        return;
    if (bind(s, (const sockaddr *)&SendBindAddress, sizeof SendBindAddress) != 0) {
        closesocket(s);
        return;
    }
    SOCKET old = SendSocket;
    SendSocket = s;
    SendEndpoint = sockaddr_in();
    ReadSendEndpoint();
    CloseSocket(old);
}

}  // namespace

void OpenSendSocket()
{
    if (WSAStartup(SOCKETS_VERSION, &SendSocketsData) != 0)
        return;
    ++SocketsStartups;
    FillBindAddress(&SendBindAddress, SEND_ADDRESS);
    SendSocket = NewSendSocket();
    // Without 2.0.0.1 on the host the platform picks a source address at each
    // send, and packets still go out; the socket is given its port now rather
    // than at the first send, so that the loop guard knows it from the start.
    // With 2.0.0.1:6454 taken by another program the socket stays unbound,
    // as it would be after any other failure, and gets its port at its first
    // send. Either way ENDPOINT_TIMER tries 2.0.0.1:6454 again.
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
    FillBindAddress(&ReceiveBindAddress, RECEIVE_ADDRESS);

    ReceiveSetUp result = SetUpReceiveSocket(&ReceiveSocket);
    ReceiveBound = result == RECEIVE_READY;
    // Both endpoints are open now (the send side first): the timer runs if
    // either waits. It runs before a box is shown: an unattended PC (velkin
    // started at logon, before the adapter has its address) routes as soon
    // as the address comes, with the box still on screen.
    UpdateRetryTimer();
    if (ReceiveBound)
        return 0;
    switch (result) {
    case RECEIVE_NO_SOCKET:
        return ReportCriticalError("Socket creation failed");
    case RECEIVE_NO_NOTIFICATIONS:
        return ReportCriticalError("WSAAsyncSelect failed");
    default:
        // Without 10.0.0.1 nothing can arrive until it comes: say so rather
        // than list routes that carry nothing.
        return ReportCriticalError("Socket bind failed");
    }
}

bool ReceiveEndpointBound()
{
    return ReceiveBound;
}

// Windows reports an address that went away, a network that cannot be
// reached any more, or a network that failed (WSAENETDOWN, the one error a
// read notification is documented to carry) with these: a pulled cable, a
// disabled adapter, nothing a show should end for. A notification carrying
// one of them is the last the socket brings (Wine stops watching a socket
// once it reported an error), so only a new socket receives again.
bool IsNetworkGone(int error)
{
    return error == WSAENETDOWN || error == WSAENETUNREACH || error == WSAEHOSTUNREACH ||
           error == WSAEADDRNOTAVAIL;
}

void ReopenReceiveSocket()
{
    CloseSocket(ReceiveSocket);
    ReceiveSocket = INVALID_SOCKET;
    ReceiveBound = false;
    UpdateRetryTimer();
}

void OnEndpointTimer()
{
    if (!ReceiveBound)
        RetryReceiveBind();
    if (!SendBoundAsDesigned())
        RetrySendBind();
    UpdateRetryTimer();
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
    if (RetryTimerSet) {
        KillTimer(MainWindow, ENDPOINT_TIMER);
        RetryTimerSet = false;
    }
    shutdown(ReceiveSocket, SD_BOTH);
    shutdown(SendSocket, SD_BOTH);
    CloseSendSocket();
    CloseReceiveSocket();
    for (; SocketsStartups > 0; --SocketsStartups)
        WSACleanup();
}
