#include "ui/main_window.h"

#include <stdio.h>
#include <string.h>

#include "artnet/addresses.h"
#include "artnet/endpoints.h"
#include "artnet/figures.h"
#include "artnet/forwarding.h"
#include "artnet/poll_replies.h"
#include "routing/route_table.h"
#include "ui/about.h"
#include "ui/resource.h"

char WindowTitle[TITLE_SIZE];
char WindowClassName[TITLE_SIZE];

namespace {

const int ROUTE_LIST_INDENT = 5;
const int ROUTE_LINE_HEIGHT = 16;
// The rates stand this far right of the longest route line.
const int RATE_COLUMN_GAP = 16;
// The status lines under the list: what arrives, what no route takes, the
// endpoints. A rule STATUS_RULE_GAP above them parts them from the list.
enum { STATUS_LINE_COUNT = 3, RATE_TEXT_SIZE = 16 };
const int STATUS_RULE_GAP = 4;
const int STATUS_HEIGHT = STATUS_RULE_GAP + STATUS_LINE_COUNT * ROUTE_LINE_HEIGHT;
const UINT FIGURES_PERIOD_MS = 1000;

HINSTANCE Instance;

// The first route line in view. Zero, and the list drawn exactly from the
// top, whenever every line fits the client area; the vertical scroll bar
// shows only when they do not.
int FirstLineShown;
// What the wheel has turned short of a whole notch, for fine-grained wheels.
int WheelRest;

// Calls of the window procedure in progress: one while it handles a message
// from WinMain's loop or from CreateMainWindow, more while a modal loop
// running inside one of its handlers (a menu, the scroll bar's, moving or
// sizing, a box) dispatches one. No other loop can dispatch to it.
int HandlerDepth;

DispatchingLoop CurrentLoop()
{
    return HandlerDepth > 1 ? MODAL_LOOP : OWN_LOOP;
}

int ListedLineCount()
{
    int count = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe)
        count += IsListed((uint8_t)universe) ? 1 : 0;
    return count;
}

// The route list's part of the client area: all of it but the status lines
// at the bottom.
RECT ListArea(HWND window)
{
    RECT area;
    GetClientRect(window, &area);
    area.bottom = area.bottom - STATUS_HEIGHT > area.top ? area.bottom - STATUS_HEIGHT : area.top;
    return area;
}

// Whole route lines that fit the list's height.
int LinesInView(HWND window)
{
    RECT list = ListArea(window);
    int lines = (list.bottom - list.top) / ROUTE_LINE_HEIGHT;
    return lines > 0 ? lines : 1;
}

// What the window shows of the figures, as last refreshed: each universe's
// rate ("44 pps", empty while it is quiet), and the status lines.
char RateTexts[UNIVERSE_COUNT][RATE_TEXT_SIZE];
char StatusTexts[STATUS_LINE_COUNT][STATUS_LINE_SIZE];

// Where the rates stand: right of the longest route line, in the font the
// list is drawn in (a DC's own). 0 until measured.
int RateColumnX;

int MeasureRateColumn(HWND window)
{
    if (RateColumnX != 0)
        return RateColumnX;
    HDC dc = GetDC(window);
    int widest = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (!IsListed((uint8_t)universe))
            continue;
        char line[ROUTE_LINE_SIZE];
        int length = FormatRouteLine((uint8_t)universe, line, sizeof line);
        SIZE size;
        if (GetTextExtentPoint32A(dc, line, length, &size) && size.cx > widest)
            widest = size.cx;
    }
    ReleaseDC(window, dc);
    RateColumnX = ROUTE_LIST_INDENT + widest + RATE_COLUMN_GAP;
    return RateColumnX;
}

void FormatEndpointLine(char *line, int size)
{
    const char *receiving = ReceiveEndpointBound() ? "Receiving on " RECEIVE_ADDRESS ":6454"
                                                   : "Waiting for " RECEIVE_ADDRESS ":6454";
    bool bound = SendEndpoint.sin_addr.s_addr == htonl(SEND_ADDRESS_VALUE) &&
                 SendEndpoint.sin_port == htons(ARTNET_PORT);
    if (bound)
        (void)snprintf(line, size, "%s, sending from " SEND_ADDRESS ":6454", receiving);
    else if (SendEndpoint.sin_port == 0)
        (void)snprintf(line, size, "%s, sending from a port the system picks (not " SEND_ADDRESS
                       ":6454)", receiving);
    else
        (void)snprintf(line, size, "%s, sending from %s:%u (not " SEND_ADDRESS ":6454)", receiving,
                       inet_ntoa(SendEndpoint.sin_addr), (unsigned)ntohs(SendEndpoint.sin_port));
}

// Takes the figures' new texts, and invalidates the parts of the window
// whose text changed: a rate, a status line; nothing else is repainted.
void OnFiguresRefreshed(HWND window)
{
    RECT list = ListArea(window);
    int columnX = MeasureRateColumn(window);
    int listed = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (!IsListed((uint8_t)universe))
            continue;
        int line = listed++ - FirstLineShown;
        char text[RATE_TEXT_SIZE] = "";
        int32_t rate = UniverseRate((uint8_t)universe);
        if (rate >= 0)
            (void)snprintf(text, sizeof text, "%d pps", (int)rate);
        if (strcmp(text, RateTexts[universe]) == 0)
            continue;
        memcpy(RateTexts[universe], text, sizeof text);
        RECT cell = {columnX, list.top + line * ROUTE_LINE_HEIGHT, list.right,
                     list.top + (line + 1) * ROUTE_LINE_HEIGHT};
        if (line >= 0 && cell.top < list.bottom)
            InvalidateRect(window, &cell, TRUE);
    }
    char texts[STATUS_LINE_COUNT][STATUS_LINE_SIZE];
    FormatFlowLine(texts[0], STATUS_LINE_SIZE);
    FormatUnroutedLine(texts[1], STATUS_LINE_SIZE);
    FormatEndpointLine(texts[2], STATUS_LINE_SIZE);
    for (int i = 0; i < STATUS_LINE_COUNT; ++i) {
        if (strcmp(texts[i], StatusTexts[i]) == 0)
            continue;
        memcpy(StatusTexts[i], texts[i], STATUS_LINE_SIZE);
        RECT line = {list.left, list.bottom + STATUS_RULE_GAP + i * ROUTE_LINE_HEIGHT, list.right,
                     list.bottom + STATUS_RULE_GAP + (i + 1) * ROUTE_LINE_HEIGHT};
        InvalidateRect(window, &line, TRUE);
    }
}

// The first line shown when the list is scrolled to its end: 0 while every
// line fits.
int LastFirstLine(HWND window)
{
    int count = ListedLineCount();
    int inView = LinesInView(window);
    return count > inView ? count - inView : 0;
}

// Sets the scroll bar to the list and the client area's height; the platform
// hides it while every line fits.
void UpdateScrollBar(HWND window)
{
    int count = ListedLineCount();
    int lastFirst = LastFirstLine(window);
    if (FirstLineShown > lastFirst)
        FirstLineShown = lastFirst;
    SCROLLINFO info = {};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMin = 0;
    info.nMax = count > 0 ? count - 1 : 0;
    info.nPage = (UINT)LinesInView(window);
    info.nPos = FirstLineShown;
    SetScrollInfo(window, SB_VERT, &info, TRUE);
}

void ScrollToLine(HWND window, int line)
{
    int lastFirst = LastFirstLine(window);
    if (line > lastFirst)
        line = lastFirst;
    if (line < 0)
        line = 0;
    if (line == FirstLineShown)
        return;
    FirstLineShown = line;
    SetScrollPos(window, SB_VERT, line, TRUE);
    InvalidateRect(window, NULL, TRUE);
}

void OnVScroll(HWND window, WORD request)
{
    int inView = LinesInView(window);
    switch (request) {
    case SB_LINEUP:
        ScrollToLine(window, FirstLineShown - 1);
        break;
    case SB_LINEDOWN:
        ScrollToLine(window, FirstLineShown + 1);
        break;
    case SB_PAGEUP:
        ScrollToLine(window, FirstLineShown - inView);
        break;
    case SB_PAGEDOWN:
        ScrollToLine(window, FirstLineShown + inView);
        break;
    case SB_TOP:
        ScrollToLine(window, 0);
        break;
    case SB_BOTTOM:
        ScrollToLine(window, UNIVERSE_COUNT);
        break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
        // The 32-bit track position, not the 16-bit one of the message.
        SCROLLINFO info = {};
        info.cbSize = sizeof info;
        info.fMask = SIF_TRACKPOS;
        GetScrollInfo(window, SB_VERT, &info);
        ScrollToLine(window, info.nTrackPos);
        break;
    }
    }
}

// The scroll bar request that a key stands for: Page Up, Page Down, Home,
// End and the arrows move the list as the scroll bar would. -1 for any
// other key.
int ScrollRequestOf(WPARAM key)
{
    switch (key) {
    case VK_UP:
        return SB_LINEUP;
    case VK_DOWN:
        return SB_LINEDOWN;
    case VK_PRIOR:
        return SB_PAGEUP;
    case VK_NEXT:
        return SB_PAGEDOWN;
    case VK_HOME:
        return SB_TOP;
    case VK_END:
        return SB_BOTTOM;
    }
    return -1;
}

// Returns false for a key that does not scroll, which goes to DefWindowProcA.
bool OnKeyDown(HWND window, WPARAM key)
{
    int request = ScrollRequestOf(key);
    if (request < 0)
        return false;
    OnVScroll(window, (WORD)request);
    return true;
}

// The user's lines per notch (three by default); WHEEL_PAGESCROLL, a page.
void OnMouseWheel(HWND window, short delta)
{
    UINT linesPerNotch = 3;
    SystemParametersInfoA(SPI_GETWHEELSCROLLLINES, 0, &linesPerNotch, 0);
    if (linesPerNotch == WHEEL_PAGESCROLL)
        linesPerNotch = (UINT)LinesInView(window);
    WheelRest += delta;
    int notches = WheelRest / WHEEL_DELTA;
    WheelRest -= notches * WHEEL_DELTA;
    if (notches != 0)
        ScrollToLine(window, FirstLineShown - notches * (int)linesPerNotch);
}

void OnCreate(HWND window)
{
    MainWindow = window;
    OpenSendSocket();
    OpenReceiveSocket();
    // The figures' clock starts; the status lines show the endpoints at once.
    RateColumnX = 0;
    RefreshFiguresWhenDue();
    OnFiguresRefreshed(window);
    SetTimer(window, FIGURES_TIMER, FIGURES_PERIOD_MS, NULL);
}

void OnPaint(HWND window)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    PaintRoutes(window, dc);
    PaintStatus(window, dc);
    EndPaint(window, &paint);
}

// Returns false for a command that is not ours, which goes to DefWindowProcA.
bool OnCommand(HWND window, WORD command)
{
    switch (command) {
    case IDM_SHOW_ABOUT:
        DialogBoxParamA(Instance, MAKEINTRESOURCEA(IDD_ABOUT_DIALOG), window, AboutDlgProc, 0);
        return true;
    case IDM_QUIT:
        DestroyWindow(window);
        return true;
    }
    return false;
}

// Runs once per window: MainWindow is cleared so that nothing after the
// teardown can reach the closed sockets or destroy the window again.
void OnDestroy()
{
    CloseEndpoints();
    MainWindow = NULL;
    PostQuitMessage(0);
}

// The error word is checked before the event word. An FD_READ or FD_CLOSE
// that says the network under the socket went away (its address gone) opens
// the endpoint again once the address is back; any other error ends the
// program.
void OnSocketEvent(WPARAM wParam, LPARAM lParam)
{
    if (WSAGETSELECTERROR(lParam) != 0) {
        if (IsNetworkGone(WSAGETSELECTERROR(lParam))) {
            // Only for the socket in use: one queued for a socket already
            // replaced says nothing about the new one.
            if ((SOCKET)wParam == ReceiveSocket)
                ReopenReceiveSocket();
            return;
        }
        // The message box's modal loop goes on dispatching the notifications
        // queued behind this one; each may carry an error too, and must not
        // show a second box.
        static bool reported;
        if (reported)
            return;
        reported = true;
        MessageBoxA(MainWindow, "Connection to server failed", "Error", MB_ICONERROR);
        // Destroying the window tears the endpoints down once, and drops any
        // notification still queued for it.
        if (MainWindow != NULL)
            DestroyWindow(MainWindow);
        return;
    }
    if (WSAGETSELECTEVENT(lParam) == FD_READ)
        OnReadNotification(CurrentLoop());
}

LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        OnCreate(window);
        return 0;
    case WM_PAINT:
        OnPaint(window);
        return 0;
    case WM_COMMAND:
        if (OnCommand(window, LOWORD(wParam)))
            return 0;
        break;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_SOCKET_EVENT:
        OnSocketEvent(wParam, lParam);
        return 0;
    case WM_RECEIVE_MORE:
        OnReceiveMore(CurrentLoop());
        return 0;
    case WM_FIGURES_REFRESHED:
        OnFiguresRefreshed(window);
        return 0;
    case WM_TIMER:
        if (wParam == RECEIVE_MORE_TIMER) {
            OnReceiveMoreTimer(CurrentLoop());
            return 0;
        }
        if (wParam == REPLY_TIMER) {
            OnReplyTimer();
            return 0;
        }
        if (wParam == FIGURES_TIMER) {
            RefreshFiguresWhenDue();
            return 0;
        }
        if (wParam == ENDPOINT_TIMER) {
            OnEndpointTimer();
            return 0;
        }
        break;
    case WM_SIZE:
        UpdateScrollBar(window);
        return 0;
    case WM_VSCROLL:
        OnVScroll(window, LOWORD(wParam));
        return 0;
    case WM_MOUSEWHEEL:
        OnMouseWheel(window, GET_WHEEL_DELTA_WPARAM(wParam));
        return 0;
    case WM_KEYDOWN:
        if (OnKeyDown(window, wParam))
            return 0;
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

void RegisterMainClass(HINSTANCE instance)
{
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = MainWndProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_APP_ICON));
    windowClass.hIconSm = LoadIconA(instance, MAKEINTRESOURCEA(IDI_APP_ICON_SMALL));
    windowClass.hCursor = LoadCursorA(NULL, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    windowClass.lpszMenuName = MAKEINTRESOURCEA(IDR_MAIN_MENU);
    windowClass.lpszClassName = WindowClassName;
    RegisterClassExA(&windowClass);
}

BOOL CreateMainWindow(HINSTANCE instance, int nCmdShow)
{
    Instance = instance;
    // WM_CREATE, and with it the endpoint set-up, runs inside this call.
    HWND window = CreateWindowExA(0, WindowClassName, WindowTitle, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, NULL, NULL, instance,
                                  NULL);
    if (window == NULL)
        return FALSE;
    ShowWindow(window, nCmdShow);
    UpdateWindow(window);
    return TRUE;
}

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ++HandlerDepth;
    LRESULT result = HandleMessage(window, message, wParam, lParam);
    --HandlerDepth;
    return result;
}

void PaintRoutes(HWND window, HDC dc)
{
    RECT list = ListArea(window);
    RECT rect = list;
    rect.left += ROUTE_LIST_INDENT;
    RECT rate = list;
    rate.left = MeasureRateColumn(window);
    int listed = 0;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (!IsListed((uint8_t)universe))
            continue;
        if (listed++ < FirstLineShown)
            continue;  // scrolled out above the client area
        if (rect.top >= list.bottom)
            break;  // below the list, where the status lines are
        char line[ROUTE_LINE_SIZE];
        int length = FormatRouteLine((uint8_t)universe, line, sizeof line);
        DrawTextA(dc, line, length, &rect, 0);
        if (RateTexts[universe][0] != '\0')
            DrawTextA(dc, RateTexts[universe], -1, &rate, 0);
        rect.top += ROUTE_LINE_HEIGHT;
        rate.top += ROUTE_LINE_HEIGHT;
    }
}

void PaintStatus(HWND window, HDC dc)
{
    RECT list = ListArea(window);
    RECT rule = {list.left, list.bottom + STATUS_RULE_GAP / 2, list.right,
                 list.bottom + STATUS_RULE_GAP / 2 + 1};
    FillRect(dc, &rule, GetSysColorBrush(COLOR_3DSHADOW));
    RECT rect = list;
    rect.left += ROUTE_LIST_INDENT;
    rect.top = list.bottom + STATUS_RULE_GAP;
    for (int i = 0; i < STATUS_LINE_COUNT; ++i) {
        rect.bottom = rect.top + ROUTE_LINE_HEIGHT;
        DrawTextA(dc, StatusTexts[i], -1, &rect, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        rect.top += ROUTE_LINE_HEIGHT;
    }
}
