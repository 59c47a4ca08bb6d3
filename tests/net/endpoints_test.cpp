// The real endpoint code in-process, under Wine inside the sandbox's router
// namespace: the real main window opens both sockets in WM_CREATE and closes
// them in WM_DESTROY. Run by test_endpoints.py, which picks the tests that
// fit each sandbox (see the filters there).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "artnet/addresses.h"
#include "artnet/artpoll.h"
#include "artnet/endpoints.h"
#include "artnet/forwarding.h"
#include "main_class.h"
#include "messagebox_catcher.h"
#include "routing/route_table.h"
#include "ui/main_window.h"
#include "ui/resource.h"

namespace {

// -- message boxes -------------------------------------------------------------

std::string Describe(const std::vector<CaughtBox> &boxes, HWND mainWindow)
{
    std::string out = "[";
    for (const CaughtBox &b : boxes) {
        char owner[64];
        snprintf(owner, sizeof owner, "%s", b.owner == NULL ? "no owner"
                                            : b.owner == mainWindow ? "owned by the main window"
                                                                    : "owned by another window");
        out += "{\"" + b.caption + "\", \"" + b.text + "\", " + owner + "} ";
    }
    return out + "]";
}

// -- sockets -------------------------------------------------------------------

std::string Address(const sockaddr_in &a)
{
    char text[32];
    snprintf(text, sizeof text, "%s:%u", inet_ntoa(a.sin_addr), ntohs(a.sin_port));
    return text;
}

// What the driver passes in: the least receive buffer the platform gives a
// 4 MiB request (Linux caps it at net.core.rmem_max), or -1 when unset.
long ExpectedReceiveBuffer()
{
    char text[32] = "";
    if (GetEnvironmentVariableA("VELKIN_EXPECTED_RCVBUF", text, sizeof text) == 0)
        return -1;
    return atol(text);
}

// "address:port" the socket is bound to, or "error N".
std::string BoundAddress(SOCKET s)
{
    sockaddr_in a = {};
    int length = sizeof a;
    if (getsockname(s, (sockaddr *)&a, &length) != 0)
        return "error " + std::to_string(WSAGetLastError());
    return Address(a);
}

// Whether the sockets library is started in this process: a socket can be
// made. Returns the error otherwise.
int SocketsLibraryState()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return WSAGetLastError();
    closesocket(s);
    return 0;
}

// -- the main window -----------------------------------------------------------

// Pumps this thread's messages for `ms` milliseconds; returns how many
// ENDPOINT_TIMER messages came. Each is dispatched, as the message loop would.
int PumpCountingEndpointTimers(DWORD ms)
{
    int timers = 0;
    DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_TIMER && message.wParam == ENDPOINT_TIMER)
                ++timers;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms)
            return timers;
        MsgWaitForMultipleObjects(0, NULL, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

struct SocketEvent {
    HWND window;
    WPARAM socket;
    LPARAM lParam;
};

// Pumps this thread's messages until `wanted` WM_SOCKET_EVENTs have come or
// the timeout passes; records each one before dispatching it.
std::vector<SocketEvent> PumpSocketEvents(size_t wanted, DWORD timeoutMs)
{
    std::vector<SocketEvent> events;
    DWORD start = GetTickCount();
    while (events.size() < wanted) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            break;
        MsgWaitForMultipleObjects(0, NULL, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_SOCKET_EVENT)
                events.push_back({message.hwnd, message.wParam, message.lParam});
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return events;
}

// The test's own start of the sockets library, held across the window's
// life: the window's teardown must leave it, and only it, in place.
class Endpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data_));
        ClearRoutes();
        RegisterRealClass();
    }

    // Destroys the window; checks that by the time WM_QUIT is queued both
    // sockets are closed, and that the library count is back to the test's
    // own one start (one WSACleanup ends it).
    void DestroyAndCheckTeardown(SOCKET send, SOCKET receive)
    {
        HWND window = MainWindow;
        ASSERT_TRUE(IsWindow(window));
        EXPECT_TRUE(DestroyWindow(window));
        MSG quit;
        ASSERT_TRUE(PeekMessageA(&quit, NULL, WM_QUIT, WM_QUIT, PM_NOREMOVE))
            << "WM_QUIT is not queued after DestroyWindow";
        printf("WM_QUIT queued; then SendSocket: %s, ReceiveSocket: %s\n",
               send == INVALID_SOCKET ? "never opened" : BoundAddress(send).c_str(),
               receive == INVALID_SOCKET ? "never opened" : BoundAddress(receive).c_str());
        EXPECT_EQ(0u, quit.wParam) << "exit code";
        if (send != INVALID_SOCKET)
            EXPECT_EQ("error " + std::to_string(WSAENOTSOCK), BoundAddress(send))
                << "SendSocket still open when WM_QUIT was queued";
        if (receive != INVALID_SOCKET)
            EXPECT_EQ("error " + std::to_string(WSAENOTSOCK), BoundAddress(receive))
                << "ReceiveSocket still open when WM_QUIT was queued";
        EXPECT_EQ(NULL, MainWindow);
        EXPECT_FALSE(IsWindow(window));
        // The test's own start is still there...
        int held = SocketsLibraryState();
        EXPECT_EQ(0, held) << "the window's teardown released too much";
        // ...and it is the only one left.
        EXPECT_EQ(0, WSACleanup());
        int after = SocketsLibraryState();
        EXPECT_EQ(WSANOTINITIALISED, after)
            << "the window's teardown left the sockets library started";
        printf("sockets library: with the test's start %s, after its WSACleanup error %d\n",
               held == 0 ? "usable" : ("error " + std::to_string(held)).c_str(), after);
        cleaned_ = true;
        // Take WM_QUIT off the queue for the next test.
        EXPECT_EQ(0, GetMessageA(&quit, NULL, WM_QUIT, WM_QUIT));
    }

    void TearDown() override
    {
        if (!cleaned_)
            WSACleanup();
    }

    WSADATA data_;
    bool cleaned_ = false;
};

// The sandbox holds 10.0.0.1 and 2.0.0.1; the driver sends datagrams to both
// 10.0.0.1:6454 and 2.0.0.1:6454 all along.
TEST_F(Endpoints, OpenedByTheWindowAndClosedBeforeItQuits)
{
    MessageBoxCatcher catcher;
    ASSERT_TRUE(CreateMainWindow(Instance(), SW_SHOWNORMAL));
    HWND window = MainWindow;
    ASSERT_TRUE(IsWindow(window));
    EXPECT_TRUE(catcher.Boxes().empty()) << Describe(catcher.Boxes(), window);

    ASSERT_NE(INVALID_SOCKET, SendSocket);
    ASSERT_NE(INVALID_SOCKET, ReceiveSocket);
    EXPECT_NE(SendSocket, ReceiveSocket);
    EXPECT_EQ(SEND_ADDRESS ":6454", BoundAddress(SendSocket));
    EXPECT_EQ(RECEIVE_ADDRESS ":6454", BoundAddress(ReceiveSocket));
    // The loop guard's idea of our sending endpoint is what the platform says.
    EXPECT_EQ(BoundAddress(SendSocket), Address(SendEndpoint));

    long expected = ExpectedReceiveBuffer();
    ASSERT_GT(expected, 0) << "VELKIN_EXPECTED_RCVBUF is not set";
    int size = 0;
    int length = sizeof size;
    ASSERT_EQ(0, getsockopt(ReceiveSocket, SOL_SOCKET, SO_RCVBUF, (char *)&size, &length))
        << "error " << WSAGetLastError();
    EXPECT_GE(size, expected) << "SO_RCVBUF of ReceiveSocket";
    printf("SendSocket bound to %s, ReceiveSocket bound to %s, SO_RCVBUF %d\n",
           BoundAddress(SendSocket).c_str(), BoundAddress(ReceiveSocket).c_str(), size);

    // Datagrams reach both sockets; only ReceiveSocket notifies, with FD_READ.
    std::vector<SocketEvent> events = PumpSocketEvents(5, 15000);
    std::string seen;
    for (const SocketEvent &e : events) {
        char line[96];
        snprintf(line, sizeof line, "{%s, event %u, error %u} ",
                 e.socket == ReceiveSocket ? "ReceiveSocket"
                 : e.socket == SendSocket  ? "SendSocket"
                                           : "another socket",
                 WSAGETSELECTEVENT(e.lParam), WSAGETSELECTERROR(e.lParam));
        seen += line;
    }
    printf("WM_SOCKET_EVENTs: %s\n", seen.c_str());
    ASSERT_EQ(5u, events.size()) << "WM_SOCKET_EVENTs seen in 15 s: " << seen;
    for (const SocketEvent &e : events) {
        EXPECT_EQ(window, e.window) << seen;
        EXPECT_EQ((WPARAM)ReceiveSocket, e.socket) << seen;
        EXPECT_EQ(FD_READ, WSAGETSELECTEVENT(e.lParam)) << seen;
        EXPECT_EQ(0, WSAGETSELECTERROR(e.lParam)) << seen;
    }
    // Nothing has come for SendSocket meanwhile either.
    std::vector<SocketEvent> more = PumpSocketEvents(1000, 500);
    for (const SocketEvent &e : more)
        EXPECT_EQ((WPARAM)ReceiveSocket, e.socket) << "a WM_SOCKET_EVENT for another socket";

    DestroyAndCheckTeardown(SendSocket, ReceiveSocket);
    EXPECT_TRUE(catcher.Boxes().empty()) << Describe(catcher.Boxes(), window);
}

// Another program holds 2.0.0.1:6454 (bound on the 2.x interface, as Wine
// binds a Windows program's): the send bind fails with WSAEADDRINUSE, which
// is no reason for the fallback bind. The socket stays unbound, and the loop
// guard's endpoint with it, until the first send gives it a port.
TEST_F(Endpoints, SendSocketHeldElsewhereGetsItsPortAtTheFirstSend)
{
    MessageBoxCatcher catcher;
    ASSERT_TRUE(CreateMainWindow(Instance(), SW_SHOWNORMAL));
    HWND window = MainWindow;
    ASSERT_TRUE(IsWindow(window));
    EXPECT_TRUE(catcher.Boxes().empty()) << Describe(catcher.Boxes(), window);
    EXPECT_EQ(RECEIVE_ADDRESS ":6454", BoundAddress(ReceiveSocket));
    ASSERT_NE(INVALID_SOCKET, SendSocket);
    printf("before the first send: SendSocket %s, SendEndpoint %s\n",
           BoundAddress(SendSocket).c_str(), Address(SendEndpoint).c_str());
    EXPECT_EQ("error " + std::to_string(WSAEINVAL), BoundAddress(SendSocket))
        << "the send socket is bound before its first send";
    EXPECT_EQ("0.0.0.0:0", Address(SendEndpoint)) << "SendEndpoint is all zero until then";

    // One forward, as a received datagram would make it.
    SetRoute(1, inet_addr("2.0.0.10"));
    const uint8_t packet[ARTDMX_HEADER_LENGTH] = {'A', 'r', 't', '-', 'N', 'e', 't', 0,
                                                  0x00, 0x50, 0, 14, 0, 0, 1, 0, 0, 0};
    SendToRoute(packet, sizeof packet, 1);
    std::string bound = BoundAddress(SendSocket);
    printf("after the first send: SendSocket %s, SendEndpoint %s\n", bound.c_str(),
           Address(SendEndpoint).c_str());
    EXPECT_EQ(bound, Address(SendEndpoint));
    EXPECT_NE(0, SendEndpoint.sin_port) << bound;
    EXPECT_NE(htons(6454), SendEndpoint.sin_port) << bound;

    DestroyAndCheckTeardown(SendSocket, ReceiveSocket);
    EXPECT_TRUE(catcher.Boxes().empty()) << Describe(catcher.Boxes(), window);
}

// Sends `count` datagrams that are not Art-Net to ReceiveSocket, from a
// socket of this process (the kernel delivers them as arriving on
// 10.0.0.1's interface). Returns how many were sent.
int SendToReceiveSocket(int count)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return 0;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(ARTNET_PORT);
    to.sin_addr.s_addr = inet_addr(RECEIVE_ADDRESS);
    const char datagram[ARTDMX_HEADER_LENGTH] = "not Art-Net";
    int sent = 0;
    while (sent < count && sendto(s, datagram, sizeof datagram, 0, (const sockaddr *)&to,
                                  sizeof to) == (int)sizeof datagram)
        ++sent;
    closesocket(s);
    return sent;
}

// Takes every datagram left in ReceiveSocket's queue (WSAAsyncSelect made
// the socket non-blocking); returns how many there were.
int DrainReceiveSocket()
{
    int count = 0;
    char datagram[RECEIVE_LENGTH];
    while (recv(ReceiveSocket, datagram, sizeof datagram, 0) != SOCKET_ERROR)
        ++count;
    return count;
}

// Takes the thread's messages off the queue for `ms` milliseconds, without
// dispatching them; returns their names in order.
std::string CollectMessages(DWORD ms)
{
    std::string names;
    DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            // The figures' refresh, once a second, is no part of the batches.
            if ((message.message == WM_TIMER && message.wParam == FIGURES_TIMER) ||
                message.message == WM_FIGURES_REFRESHED)
                continue;
            bool receiveTimer = message.message == WM_TIMER && message.wParam == RECEIVE_MORE_TIMER;
            bool replyTimer = message.message == WM_TIMER && message.wParam == REPLY_TIMER;
            // Killed as their handlers kill them, or they would come every 10 ms.
            if (receiveTimer || replyTimer)
                KillTimer(message.hwnd, message.wParam);
            names += message.message == WM_SOCKET_EVENT   ? "WM_SOCKET_EVENT "
                     : message.message == WM_RECEIVE_MORE ? "WM_RECEIVE_MORE "
                     : receiveTimer                       ? "RECEIVE_MORE_TIMER "
                     : replyTimer                         ? "REPLY_TIMER "
                     : message.message == WM_NULL         ? "WM_NULL "
                                                          : "message " + std::to_string(message.message) + " ";
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms)
            return names;
        MsgWaitForMultipleObjects(0, NULL, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

// One read notification under each kind of load, dispatched by velkin's own
// message loop or by a modal one: how many datagrams its batches take, and
// what it leaves in the window's queue. The window is hidden, so that nothing
// but what a case posts is ever waiting. In a modal loop the next run comes
// by a timer, whose message the platform gives only after every posted
// message (and every input) waiting. A timer that has expired (REPLY_TIMER,
// as after a poll under a flood) is no message waiting: its message would
// come only once the flood is over. A reply due goes out at the end of the
// run, however short the run: under load paced evenly the queue may never
// look empty enough for REPLY_TIMER's message to come.
TEST_F(Endpoints, BatchesTakeWhatWaitsUntilAMessageDoes)
{
    const int FLOOD = RUN_LIMIT * DRAIN_LIMIT + DRAIN_LIMIT;
    enum Waiting { NOTHING, MESSAGE, EXPIRED_TIMER, REPLY_DUE };
    static const struct {
        const char *load;
        int queued;
        Waiting waiting;  // before the notification
        DispatchingLoop loop;
        int taken;
        const char *messages;  // left in the queue afterwards, in order
    } cases[] = {
        {"a few datagrams", 10, NOTHING, OWN_LOOP, 10, ""},
        {"exactly one batch", DRAIN_LIMIT, NOTHING, OWN_LOOP, DRAIN_LIMIT, ""},
        {"a flood, nothing else waiting", FLOOD, NOTHING, OWN_LOOP, RUN_LIMIT * DRAIN_LIMIT,
         "WM_RECEIVE_MORE "},
        {"a flood, a message waiting", FLOOD, MESSAGE, OWN_LOOP, DRAIN_LIMIT,
         "WM_NULL WM_RECEIVE_MORE "},
        {"a flood, REPLY_TIMER expired", FLOOD, EXPIRED_TIMER, OWN_LOOP, RUN_LIMIT * DRAIN_LIMIT,
         "WM_RECEIVE_MORE REPLY_TIMER "},
        {"a few datagrams, a reply due", 10, REPLY_DUE, OWN_LOOP, 10, ""},
        {"a few datagrams in a modal loop", 10, NOTHING, MODAL_LOOP, 10, ""},
        {"a flood in a modal loop, nothing else waiting", FLOOD, NOTHING, MODAL_LOOP,
         RUN_LIMIT * DRAIN_LIMIT, "RECEIVE_MORE_TIMER "},
        {"a flood in a modal loop, a message waiting", FLOOD, MESSAGE, MODAL_LOOP, DRAIN_LIMIT,
         "WM_NULL RECEIVE_MORE_TIMER "},
        {"a flood in a modal loop, REPLY_TIMER expired", FLOOD, EXPIRED_TIMER, MODAL_LOOP,
         RUN_LIMIT * DRAIN_LIMIT, "REPLY_TIMER RECEIVE_MORE_TIMER "},
        {"a few datagrams in a modal loop, a reply due", 10, REPLY_DUE, MODAL_LOOP, 10, ""},
    };
    ASSERT_TRUE(CreateMainWindow(Instance(), SW_HIDE));
    HWND window = MainWindow;
    ASSERT_NE(INVALID_SOCKET, ReceiveSocket);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.load);
        // Nothing queued, nothing notified: the datagrams wait for the one
        // notification the case hands over.
        PauseReceiveNotifications();
        CollectMessages(50);
        DrainReceiveSocket();
        ASSERT_EQ(c.queued, SendToReceiveSocket(c.queued)) << "error " << WSAGetLastError();
        // The kernel delivers them during each send; the pause leaves a slow
        // machine time, and the count below shows any that came late.
        if (c.waiting == EXPIRED_TIMER)
            ASSERT_NE(0u, SetTimer(window, REPLY_TIMER, USER_TIMER_MINIMUM, NULL));
        Sleep(100);
        if (c.waiting == MESSAGE)
            PostMessageA(window, WM_NULL, 0, 0);
        // A poll from the controller (10.0.0.2, whose port 6454 nobody
        // holds), due now: its one reply, with no route, goes there.
        if (c.waiting == REPLY_DUE)
            ASSERT_TRUE(NotePoll(inet_addr("10.0.0.2"), GetTickCount(), 0));

        OnReadNotification(c.loop);
        bool replyLeft = PollersWaiting();
        std::string messages = CollectMessages(100);
        int left = DrainReceiveSocket();
        printf("%s: %d queued, %d taken, messages left: {%s}%s\n", c.load, c.queued,
               c.queued - left, messages.c_str(), replyLeft ? ", the reply not sent" : "");
        EXPECT_EQ(c.taken, c.queued - left);
        EXPECT_EQ(c.messages, messages);
        EXPECT_FALSE(replyLeft) << "the reply due was not sent at the end of the run";
        ClearPollers();

        // Whatever the case, once the queue is empty the notifications come
        // again: the next datagram brings one FD_READ.
        if (messages.find("WM_RECEIVE_MORE") != std::string::npos)
            OnReceiveMore(OWN_LOOP);
        if (messages.find("RECEIVE_MORE_TIMER") != std::string::npos)
            OnReceiveMoreTimer(OWN_LOOP);
        ASSERT_EQ(1, SendToReceiveSocket(1));
        EXPECT_EQ("WM_SOCKET_EVENT ", CollectMessages(500));
        DrainReceiveSocket();
    }
    DestroyAndCheckTeardown(SendSocket, ReceiveSocket);
}

// The sandbox lacks 10.0.0.1.
// The window's third status line, the endpoints', against `text`: what
// PaintStatus draws against DrawTextA's drawing of the text at the line's
// place (16 pixels from the bottom of the client area, 5 from its left),
// pixel by pixel. "equal", or how many pixels differ.
std::string CompareEndpointsLine(HWND window, const char *text)
{
    RECT client;
    GetClientRect(window, &client);
    int width = client.right, height = client.bottom;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dcs[2];
    HBITMAP bitmaps[2];
    void *bits[2];
    for (int i = 0; i < 2; ++i) {
        dcs[i] = CreateCompatibleDC(NULL);
        bitmaps[i] = CreateDIBSection(dcs[i], &info, DIB_RGB_COLORS, &bits[i], NULL, 0);
        SelectObject(dcs[i], bitmaps[i]);
        FillRect(dcs[i], &client, GetSysColorBrush(COLOR_WINDOW));
    }
    PaintStatus(window, dcs[0]);
    RECT line = {5, height - 16, width, height};
    // Only the endpoints' line is compared: blank out the rest of both.
    RECT above = {0, 0, width, height - 16};
    FillRect(dcs[0], &above, GetSysColorBrush(COLOR_WINDOW));
    DrawTextA(dcs[1], text, -1, &line, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    GdiFlush();
    long differ = 0;
    for (int i = 0; i < width * height; ++i)
        differ += ((const DWORD *)bits[0])[i] != ((const DWORD *)bits[1])[i];
    for (int i = 0; i < 2; ++i) {
        DeleteDC(dcs[i]);
        DeleteObject(bitmaps[i]);
    }
    return differ == 0 ? std::string("equal") : std::to_string(differ) + " pixels differ";
}

TEST_F(Endpoints, BindFailureIsReportedAndTheWindowStillOpens)
{
    MessageBoxCatcher catcher;
    ASSERT_TRUE(CreateMainWindow(Instance(), SW_SHOWNORMAL));
    HWND window = MainWindow;
    ASSERT_TRUE(IsWindow(window));
    printf("boxes: %s\n", Describe(catcher.Boxes(), window).c_str());
    ASSERT_EQ(1u, catcher.Boxes().size()) << Describe(catcher.Boxes(), window);
    EXPECT_EQ("Critical Error", catcher.Boxes()[0].caption);
    EXPECT_EQ("Socket bind failed", catcher.Boxes()[0].text);
    EXPECT_EQ(window, catcher.Boxes()[0].owner) << Describe(catcher.Boxes(), window);
    // The sending side is not affected.
    EXPECT_EQ(SEND_ADDRESS ":6454", BoundAddress(SendSocket));
    EXPECT_EQ(BoundAddress(SendSocket), Address(SendEndpoint));
    EXPECT_NE(INVALID_SOCKET, ReceiveSocket);
    EXPECT_FALSE(ReceiveEndpointBound());
    // The bind is tried again, about once a second, and fails while 10.0.0.1
    // is missing.
    int timers = PumpCountingEndpointTimers(3 * ENDPOINT_RETRY_MS + ENDPOINT_RETRY_MS / 2);
    printf("ENDPOINT_TIMER %d times in %d ms\n", timers, 3 * ENDPOINT_RETRY_MS + ENDPOINT_RETRY_MS / 2);
    EXPECT_GE(timers, 2);
    EXPECT_FALSE(ReceiveEndpointBound());
    EXPECT_EQ(1u, catcher.Boxes().size()) << "the tries again show no box: "
                                          << Describe(catcher.Boxes(), window);
    // The status line says what velkin waits for.
    EXPECT_EQ("equal", CompareEndpointsLine(window, "Waiting for 10.0.0.1:6454, sending from "
                                                    "2.0.0.1:6454"));
    EXPECT_NE("equal", CompareEndpointsLine(window, "Receiving on 10.0.0.1:6454, sending from "
                                                    "2.0.0.1:6454"))
        << "the comparison tells the two apart";
    DestroyAndCheckTeardown(SendSocket, ReceiveSocket);
}

// Both addresses present: bound once, and nothing polls the network after.
TEST_F(Endpoints, BothBoundAtStartNoTimerRuns)
{
    MessageBoxCatcher catcher;
    ASSERT_TRUE(CreateMainWindow(Instance(), SW_SHOWNORMAL));
    EXPECT_TRUE(catcher.Boxes().empty()) << Describe(catcher.Boxes(), MainWindow);
    EXPECT_TRUE(ReceiveEndpointBound());
    EXPECT_EQ(RECEIVE_ADDRESS ":6454", BoundAddress(ReceiveSocket));
    EXPECT_EQ(SEND_ADDRESS ":6454", Address(SendEndpoint));
    SOCKET send = SendSocket, receive = ReceiveSocket;
    int timers = PumpCountingEndpointTimers(3 * ENDPOINT_RETRY_MS);
    EXPECT_EQ(0, timers) << "ENDPOINT_TIMER came with both endpoints bound";
    EXPECT_EQ("equal", CompareEndpointsLine(MainWindow, "Receiving on 10.0.0.1:6454, sending "
                                                        "from 2.0.0.1:6454"));
    EXPECT_EQ(send, SendSocket);
    EXPECT_EQ(receive, ReceiveSocket);
    DestroyAndCheckTeardown(SendSocket, ReceiveSocket);
}

// A notification saying the network under ReceiveSocket went away, three
// times back to back as the platform may queue them: no box, the socket
// closed once and at once, and a new one bound to 10.0.0.1:6454 within two
// retry periods, which notifies as the old one did.
TEST_F(Endpoints, NetworkGoneReopensTheReceiveSocket)
{
    MessageBoxCatcher catcher;
    ASSERT_TRUE(CreateMainWindow(Instance(), SW_SHOWNORMAL));
    HWND window = MainWindow;
    ASSERT_TRUE(ReceiveEndpointBound());
    static const int gone[] = {WSAENETDOWN, WSAENETUNREACH, WSAEHOSTUNREACH, WSAEADDRNOTAVAIL};
    for (int error : gone) {
        SCOPED_TRACE(error);
        SOCKET old = ReceiveSocket;
        for (int i = 0; i < 3; ++i)
            PostMessageA(window, WM_SOCKET_EVENT, (WPARAM)old, WSAMAKESELECTREPLY(FD_READ, error));
        MSG message;
        int dispatched = 0;
        while (dispatched < 3 && PeekMessageA(&message, NULL, WM_SOCKET_EVENT, WM_SOCKET_EVENT,
                                              PM_REMOVE)) {
            DispatchMessageA(&message);
            ++dispatched;
            EXPECT_FALSE(ReceiveEndpointBound()) << "after notification " << dispatched;
            EXPECT_EQ(INVALID_SOCKET, ReceiveSocket) << "after notification " << dispatched;
        }
        EXPECT_EQ(3, dispatched);
        EXPECT_EQ("error " + std::to_string(WSAENOTSOCK), BoundAddress(old))
            << "the old socket is still open";
        DWORD start = GetTickCount();
        while (!ReceiveEndpointBound() && GetTickCount() - start < 2 * ENDPOINT_RETRY_MS + 500)
            PumpCountingEndpointTimers(50);
        printf("error %d: bound again after %lu ms\n", error, GetTickCount() - start);
        ASSERT_TRUE(ReceiveEndpointBound()) << "not bound again within two retry periods";
        EXPECT_EQ(RECEIVE_ADDRESS ":6454", BoundAddress(ReceiveSocket));
        // Datagrams reach the new socket and it notifies.
        ASSERT_EQ(1, SendToReceiveSocket(1)) << "error " << WSAGetLastError();
        std::vector<SocketEvent> events = PumpSocketEvents(1, 5000);
        ASSERT_EQ(1u, events.size()) << "no WM_SOCKET_EVENT from the new socket";
        EXPECT_EQ((WPARAM)ReceiveSocket, events[0].socket);
        EXPECT_EQ(FD_READ, WSAGETSELECTEVENT(events[0].lParam));
        EXPECT_EQ(0, WSAGETSELECTERROR(events[0].lParam));
        // Bound again, the timer stops.
        EXPECT_EQ(0, PumpCountingEndpointTimers(ENDPOINT_RETRY_MS + ENDPOINT_RETRY_MS / 2));
    }
    EXPECT_TRUE(IsWindow(window)) << "the window went";
    EXPECT_TRUE(catcher.Boxes().empty()) << Describe(catcher.Boxes(), window);
    DestroyAndCheckTeardown(SendSocket, ReceiveSocket);
}

// The sandbox's wineserver may hold only a few hundred files: the test takes
// every socket it can get, so the window's own socket creation fails for
// real. The sending side fails silently, the receiving side says so.
TEST_F(Endpoints, SocketCreationFailureIsReportedAndTheWindowStillOpens)
{
    // Windows need the display connection and the desktop; both need files
    // of the wineserver, so they are set up before the files run out.
    HWND first = CreateWindowExA(0, "STATIC", "", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, NULL,
                                 NULL, Instance(), NULL);
    ASSERT_TRUE(first != NULL);
    ShowWindow(first, SW_SHOWNORMAL);
    UpdateWindow(first);
    MessageBoxCatcher warmUp;  // the message box's own resources, likewise
    MessageBoxA(first, "warm-up", "warm-up", MB_OK);
    ASSERT_EQ(1u, warmUp.Boxes().size());
    DestroyWindow(first);

    std::vector<SOCKET> held;
    int error = 0;
    while (held.size() < 5000) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET) {
            error = WSAGetLastError();
            break;
        }
        held.push_back(s);
    }
    printf("sockets library exhausted after %u sockets, error %d\n", (unsigned)held.size(), error);
    ASSERT_EQ(WSAEMFILE, error) << "after " << held.size() << " sockets";

    MessageBoxCatcher catcher;
    BOOL created = CreateMainWindow(Instance(), SW_SHOWNORMAL);
    SOCKET send = SendSocket;
    SOCKET receive = ReceiveSocket;
    for (SOCKET s : held)
        closesocket(s);
    ASSERT_TRUE(created);
    HWND window = MainWindow;
    ASSERT_TRUE(IsWindow(window));
    printf("boxes: %s\n", Describe(catcher.Boxes(), window).c_str());
    ASSERT_EQ(1u, catcher.Boxes().size()) << Describe(catcher.Boxes(), window);
    EXPECT_EQ("Critical Error", catcher.Boxes()[0].caption);
    EXPECT_EQ("Socket creation failed", catcher.Boxes()[0].text);
    EXPECT_EQ(window, catcher.Boxes()[0].owner) << Describe(catcher.Boxes(), window);
    EXPECT_EQ(INVALID_SOCKET, send);
    EXPECT_EQ(INVALID_SOCKET, receive);
    // Both starts of the sockets library succeeded and are undone.
    DestroyAndCheckTeardown(send, receive);
}

}  // namespace
