// The real main window in-process, made from the program's own code and
// resources as WinMain makes it: its menu and accelerators, the painted
// route list and its scroll bar, the About box, the socket error box, the
// ways it ends. Paintings are compared whole, pixel by pixel, with the lines
// drawn here by DrawTextA where the list must show them. Modal loops (the
// About box, message boxes) are ended by thread timers that run inside them.
// The platform's own modal loops (menus, the scroll bar, moving and sizing)
// are entered under a flood of ArtDmx sent from this process, and ended by
// real input.
//
// Run by test_window.py under Wine inside a network sandbox that holds
// 10.0.0.1 and 2.0.0.1, so that the window's WM_CREATE opens both endpoints
// as it does on a set-up PC. Only the flood is sent: to 10.0.0.1, from this
// process, and forwarded to the sandbox's receiver 2.0.0.10.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "artnet/addresses.h"
#include "artnet/artdmx.h"
#include "artnet/endpoints.h"
#include "artnet/figures.h"
#include "artnet/forwarding.h"
#include "main_class.h"
#include "messagebox_catcher.h"
#include "routing/route_table.h"
#include "settings_on_disk.h"
#include "ui/about.h"
#include "ui/main_window.h"
#include "ui/resource.h"
#include "window_text.h"

namespace {

const int LINE_X = 5;
const int LINE_HEIGHT = 16;
// Under the list, the status lines: a rule, then three lines of text.
const int STATUS_LINES = 3;
const int STATUS_HEIGHT = 4 + STATUS_LINES * LINE_HEIGHT;
const int MESSAGE_BOX_ICON = 0x0440;  // the icon control of a message box
const int STATIC_TEXT = 0xFFFF;       // the id of a dialog's texts

std::string Format(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string TextOf(HWND window)
{
    char text[256] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// Dispatches this thread's messages for `ms` milliseconds, or until WM_QUIT
// (left on the queue). Returns whether WM_QUIT came.
bool Pump(DWORD ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_NOREMOVE)) {
            if (message.message == WM_QUIT)
                return true;
            PeekMessageA(&message, NULL, 0, 0, PM_REMOVE);
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms)
            return false;
        MsgWaitForMultipleObjects(0, NULL, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

// Takes WM_QUIT off the queue: its exit code, or -1 when none is queued.
int TakeQuit()
{
    MSG quit;
    if (!PeekMessageA(&quit, NULL, WM_QUIT, WM_QUIT, PM_REMOVE))
        return -1;
    return (int)quit.wParam;
}

// -- pictures ------------------------------------------------------------------

// A 32-bit top-down bitmap selected into a memory DC, filled with
// COLOR_WINDOW (the window class's background).
class Canvas {
public:
    Canvas(int width, int height) : width_(width), height_(height)
    {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(NULL);
        void *bits = NULL;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, NULL, 0);
        bits_ = (const DWORD *)bits;
        old_ = SelectObject(dc_, bitmap_);
        RECT all = {0, 0, width, height};
        FillRect(dc_, &all, GetSysColorBrush(COLOR_WINDOW));
    }
    ~Canvas()
    {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    HDC dc() const { return dc_; }
    std::vector<DWORD> Pixels() const
    {
        GdiFlush();
        std::vector<DWORD> pixels(bits_, bits_ + (size_t)width_ * height_);
        for (DWORD &p : pixels)
            p &= 0xFFFFFF;
        return pixels;
    }

private:
    int width_, height_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_;
    const DWORD *bits_ = NULL;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<DWORD> pixels;
};

RECT ClientOf(HWND window)
{
    RECT client;
    GetClientRect(window, &client);
    return client;
}

// The route list's part of the client area: all but the status lines.
RECT ListOf(HWND window)
{
    RECT list = ClientOf(window);
    list.bottom = list.bottom > STATUS_HEIGHT ? list.bottom - STATUS_HEIGHT : 0;
    return list;
}

// What PaintRoutes draws into a memory DC the size of the client area: the
// list's part of it.
Picture Painted(HWND window)
{
    RECT client = ClientOf(window);
    RECT list = ListOf(window);
    Canvas canvas(client.right, client.bottom);
    PaintRoutes(window, canvas.dc());
    std::vector<DWORD> pixels = canvas.Pixels();
    pixels.resize((size_t)client.right * list.bottom);
    return {client.right, list.bottom, pixels};
}

// What the window itself shows of `area` once it has painted what it
// invalidated: read back through a window DC.
Picture ShownIn(HWND window, const RECT &area)
{
    UpdateWindow(window);
    Pump(20);
    int width = area.right - area.left, height = area.bottom - area.top;
    Canvas canvas(width, height);
    HDC source = GetDC(window);
    BitBlt(canvas.dc(), 0, 0, width, height, source, area.left, area.top, SRCCOPY);
    ReleaseDC(window, source);
    return {width, height, canvas.Pixels()};
}

// What the window shows of its route list.
Picture Shown(HWND window)
{
    return ShownIn(window, ListOf(window));
}

// The lines as the list must show them: DrawTextA at x = 5, one line every
// 16 pixels from the top, on COLOR_WINDOW, in the font a DC starts with.
Picture Expected(int width, int height, const std::vector<std::string> &lines)
{
    Canvas canvas(width, height);
    RECT rect = {LINE_X, 0, width, height};
    for (const std::string &line : lines) {
        DrawTextA(canvas.dc(), line.c_str(), (int)line.size(), &rect, 0);
        rect.top += LINE_HEIGHT;
    }
    return {width, height, canvas.Pixels()};
}

// "equal", or where and how two pictures differ.
std::string Compare(const Picture &got, const Picture &want)
{
    if (got.width != want.width || got.height != want.height)
        return Format("size %dx%d, expected %dx%d", got.width, got.height, want.width,
                      want.height);
    long count = 0;
    int x0 = -1, y0 = -1;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if (got.pixels[(size_t)y * got.width + x] != want.pixels[(size_t)y * got.width + x] &&
                count++ == 0) {
                x0 = x;
                y0 = y;
            }
    if (count == 0)
        return "equal";
    return Format("%ld of %dx%d pixels differ, the first at (%d,%d)", count, got.width,
                  got.height, x0, y0);
}

// Pixels other than COLOR_WINDOW.
long Ink(const Picture &picture)
{
    COLORREF c = GetSysColor(COLOR_WINDOW);
    DWORD window = (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c);
    long ink = 0;
    for (DWORD p : picture.pixels)
        ink += p != window;
    return ink;
}

// -- routes --------------------------------------------------------------------

struct Route {
    uint8_t universe;
    const char *address;
};

void SetRoutes(const std::vector<Route> &routes)
{
    ClearRoutes();
    for (const Route &r : routes)
        SetRoute(r.universe, inet_addr(r.address));
}

// Universes 0 to count-1, each to 2.0.1.U; their lines in order.
std::vector<std::string> SetManyRoutes(int count)
{
    ClearRoutes();
    std::vector<std::string> lines;
    for (int u = 0; u < count; ++u) {
        std::string address = Format("2.0.1.%d", u);
        SetRoute((uint8_t)u, inet_addr(address.c_str()));
        lines.push_back(Format("Universe %d send to %s", u, address.c_str()));
    }
    return lines;
}

std::vector<std::string> From(const std::vector<std::string> &lines, size_t first)
{
    return std::vector<std::string>(lines.begin() + (long)std::min(first, lines.size()),
                                    lines.end());
}

// -- the window ----------------------------------------------------------------

int WindowDestroys;
WNDPROC RealProc;

// Counts WM_DESTROY on its way to the window procedure.
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY)
        ++WindowDestroys;
    return CallWindowProcA(RealProc, window, message, wParam, lParam);
}

class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterRealClass();
        ClearRoutes();
        // Each case's window starts with no traffic counted.
        ClearFigures();
        TakeQuit();
    }

    // Creates the main window as WinMain does; a box on the way fails the test.
    HWND Open(int width = 0, int height = 0)
    {
        MessageBoxCatcher catcher;
        EXPECT_TRUE(CreateMainWindow(Instance(), SW_SHOWNORMAL));
        window_ = MainWindow;
        EXPECT_TRUE(IsWindow(window_));
        EXPECT_TRUE(catcher.Boxes().empty()) << "a box while opening: " << catcher.FirstText();
        if (width > 0)
            Resize(width, height);
        Pump(50);
        WindowDestroys = 0;
        RealProc = (WNDPROC)SetWindowLongPtrA(window_, GWLP_WNDPROC, (LONG_PTR)CountingProc);
        return window_;
    }

    void Resize(int width, int height)
    {
        SetWindowPos(window_, NULL, 0, 0, width, height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        Pump(20);
    }

    // The window and its endpoints torn down once, WM_QUIT with exit code 0.
    void ExpectEnded(SOCKET send, SOCKET receive)
    {
        EXPECT_FALSE(IsWindow(window_));
        EXPECT_EQ(NULL, MainWindow);
        EXPECT_EQ(1, WindowDestroys);
        EXPECT_EQ(0, TakeQuit()) << "WM_QUIT's exit code (-1: no WM_QUIT)";
        int error = 0;
        int length = sizeof error;
        EXPECT_EQ(SOCKET_ERROR, getsockopt(send, SOL_SOCKET, SO_ERROR, (char *)&error, &length))
            << "SendSocket still open";
        EXPECT_EQ(SOCKET_ERROR, getsockopt(receive, SOL_SOCKET, SO_ERROR, (char *)&error, &length))
            << "ReceiveSocket still open";
        window_ = NULL;
    }

    void TearDown() override
    {
        if (window_ != NULL && IsWindow(window_)) {
            // Home first: the next window starts at the top of its list.
            SendMessageA(window_, WM_KEYDOWN, VK_HOME, 0);
            DestroyWindow(window_);
        }
        TakeQuit();
        ClearRoutes();
    }

    HWND window_ = NULL;
};

// -- the window, its menu and accelerators ---------------------------------------

TEST_F(Window, ClassTitleStyleAndIcon)
{
    HWND window = Open();
    EXPECT_EQ("VELKIN", ClassOf(window));
    EXPECT_EQ("velkin", TextOf(window));
    EXPECT_TRUE(IsWindowVisible(window));
    LONG style = GetWindowLongA(window, GWL_STYLE);
    EXPECT_EQ((LONG)WS_OVERLAPPEDWINDOW, style & (LONG)WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(0, style & WS_VSCROLL) << "no routes, no scroll bar";
    EXPECT_EQ(NULL, GetWindow(window, GW_OWNER));
    EXPECT_EQ((ULONG_PTR)LoadIconA(Instance(), MAKEINTRESOURCEA(IDI_APP_ICON)),
              GetClassLongPtrA(window, GCLP_HICON));
    EXPECT_EQ((ULONG_PTR)LoadCursorA(NULL, IDC_ARROW), GetClassLongPtrA(window, GCLP_HCURSOR));
}

TEST_F(Window, MenuOfTheWindowAndOfTheResources)
{
    const char expected[] = "&File(E&xit=105) &Help(&About ...=104)";
    HWND window = Open();
    EXPECT_EQ(expected, DescribeMenu(GetMenu(window)));
    HMENU loaded = LoadMenuA(Instance(), MAKEINTRESOURCEA(IDR_MAIN_MENU));
    ASSERT_TRUE(loaded != NULL);
    EXPECT_EQ(expected, DescribeMenu(loaded));
    DestroyMenu(loaded);
}

TEST_F(Window, AcceleratorsAreAltQuestionMarkAndAltSlash)
{
    HACCEL table = LoadAcceleratorsA(Instance(), MAKEINTRESOURCEA(IDR_MAIN_MENU));
    ASSERT_TRUE(table != NULL);
    ACCEL entries[8];
    int count = CopyAcceleratorTableA(table, entries, 8);
    std::string got;
    for (int i = 0; i < count; ++i)
        got += Format("%s'%c' flags 0x%x command %d", i ? ", " : "", entries[i].key,
                      entries[i].fVirt & ~0x80, entries[i].cmd);  // 0x80: the table's last
    // FALT without FVIRTKEY: the characters themselves, as typed with Alt.
    EXPECT_EQ(Format("'?' flags 0x%x command 104, '/' flags 0x%x command 104", FALT, FALT), got);
}

// -- the route list ------------------------------------------------------------

TEST_F(Window, RouteLinesSixteenPixelsApartFromTheTop)
{
    SetRoutes({{3, "2.0.0.11"}, {255, "2.0.0.12"}, {0, "2.0.0.10"}});
    const std::vector<std::string> lines = {"Universe 0 send to 2.0.0.10",
                                            "Universe 3 send to 2.0.0.11",
                                            "Universe 255 send to 2.0.0.12"};
    HWND window = Open(640, 320);
    RECT client = ListOf(window);
    Picture want = Expected(client.right, client.bottom, lines);
    ASSERT_GT(Ink(want), 0) << "the expected lines are blank";
    EXPECT_EQ("equal", Compare(Painted(window), want)) << "PaintRoutes into a memory DC";
    EXPECT_EQ("equal", Compare(Shown(window), want)) << "the window's own painting";

    // Narrow, the lines are cut at the right edge; wider again, whole.
    Resize(120, 140);
    client = ListOf(window);
    EXPECT_EQ("equal", Compare(Shown(window), Expected(client.right, client.bottom, lines)))
        << "at 120x140";
    Resize(640, 320);
    EXPECT_EQ("equal", Compare(Shown(window), want)) << "back at 640x320";
}

TEST_F(Window, NoRoutesLeaveTheListBlank)
{
    HWND window = Open(640, 320);
    Picture shown = Shown(window);
    EXPECT_EQ(0, Ink(shown));
    EXPECT_EQ(0, Ink(Painted(window)));
    EXPECT_EQ(0, GetWindowLongA(window, GWL_STYLE) & WS_VSCROLL);
}

// -- the scroll bar --------------------------------------------------------------

int LinesThatFit(HWND window)
{
    return ListOf(window).bottom / LINE_HEIGHT;
}

bool HasScrollBar(HWND window)
{
    return (GetWindowLongA(window, GWL_STYLE) & WS_VSCROLL) != 0;
}

// The list drawn from line `first` on, compared whole.
void ExpectListFrom(HWND window, const std::vector<std::string> &lines, size_t first)
{
    RECT client = ListOf(window);
    Picture want = Expected(client.right, client.bottom, From(lines, first));
    EXPECT_EQ("equal", Compare(Painted(window), want)) << "painted from line " << first;
    EXPECT_EQ((int)first, GetScrollPos(window, SB_VERT)) << "scroll box position";
}

TEST_F(Window, EveryLineInViewMeansNoScrollBarAndTheSamePainting)
{
    // 640x320 holds 15 or more lines; the same window size with no routes
    // gives the client area a window without a scroll bar has.
    HWND window = Open(640, 320);
    RECT plain = ListOf(window);
    DestroyWindow(window);
    TakeQuit();
    int fit = plain.bottom / LINE_HEIGHT;
    ASSERT_GE(fit, 3);
    for (int count : {1, 3, fit}) {
        SCOPED_TRACE(Format("%d routes, %d lines fit", count, fit));
        std::vector<std::string> lines = SetManyRoutes(count);
        window = Open(640, 320);
        EXPECT_FALSE(HasScrollBar(window));
        RECT client = ListOf(window);
        EXPECT_TRUE(EqualRect(&client, &plain)) << client.right << "x" << client.bottom;
        EXPECT_EQ("equal", Compare(Shown(window), Expected(plain.right, plain.bottom, lines)));
        // No key moves a list that fits.
        for (WPARAM key : {VK_NEXT, VK_END, VK_DOWN}) {
            SendMessageA(window, WM_KEYDOWN, key, 0);
            ExpectListFrom(window, lines, 0);
        }
        SendMessageA(window, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)-WHEEL_DELTA), 0);
        ExpectListFrom(window, lines, 0);
        DestroyWindow(window);
        TakeQuit();
    }
    window_ = NULL;
}

TEST_F(Window, MoreLinesThanFitScrollWithKeysWheelAndBar)
{
    const int COUNT = 100;
    std::vector<std::string> lines = SetManyRoutes(COUNT);
    HWND window = Open();
    EXPECT_TRUE(HasScrollBar(window)) << "at the size the window opens with";
    Resize(640, 320);
    ASSERT_TRUE(HasScrollBar(window));
    RECT client = ListOf(window);
    RECT frame = {0, 0, 0, 0};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, TRUE, 0);
    EXPECT_EQ(640 - (frame.right - frame.left) - GetSystemMetrics(SM_CXVSCROLL), client.right)
        << "the bar takes its width from the client area";
    int page = LinesThatFit(window);
    ASSERT_LT(page, COUNT);
    SCROLLINFO info = {};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    ASSERT_TRUE(GetScrollInfo(window, SB_VERT, &info));
    EXPECT_EQ(0, info.nMin);
    EXPECT_EQ(COUNT - 1, info.nMax);
    EXPECT_EQ((UINT)page, info.nPage);
    ExpectListFrom(window, lines, 0);
    EXPECT_EQ("equal", Compare(Shown(window), Expected(client.right, client.bottom, lines)))
        << "the window's own painting";

    UINT perNotch = 0;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWHEELSCROLLLINES, 0, &perNotch, 0));
    ASSERT_GT(perNotch, 0u);
    ASSERT_LT(perNotch, (UINT)page);
    int last = COUNT - page;
    auto key = [&](WPARAM k) { SendMessageA(window, WM_KEYDOWN, k, 0); };
    auto wheel = [&](int delta) {
        SendMessageA(window, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(short)delta), 0);
    };
    auto bar = [&](WORD request) { SendMessageA(window, WM_VSCROLL, MAKEWPARAM(request, 0), 0); };
    const struct {
        const char *what;
        std::function<void()> act;
        int first;
    } steps[] = {
        {"Page Down", [&] { key(VK_NEXT); }, page},
        {"Page Down", [&] { key(VK_NEXT); }, 2 * page},
        {"Page Up", [&] { key(VK_PRIOR); }, page},
        {"Down", [&] { key(VK_DOWN); }, page + 1},
        {"Up", [&] { key(VK_UP); }, page},
        {"End", [&] { key(VK_END); }, last},
        {"Down at the end", [&] { key(VK_DOWN); }, last},
        {"Page Down at the end", [&] { key(VK_NEXT); }, last},
        {"Home", [&] { key(VK_HOME); }, 0},
        {"Up at the top", [&] { key(VK_UP); }, 0},
        {"Page Up at the top", [&] { key(VK_PRIOR); }, 0},
        {"wheel one notch towards the user", [&] { wheel(-WHEEL_DELTA); }, (int)perNotch},
        {"wheel half a notch", [&] { wheel(-WHEEL_DELTA / 2); }, (int)perNotch},
        {"wheel the other half", [&] { wheel(-WHEEL_DELTA / 2); }, 2 * (int)perNotch},
        {"wheel one notch away", [&] { wheel(WHEEL_DELTA); }, (int)perNotch},
        {"wheel three notches away", [&] { wheel(3 * WHEEL_DELTA); }, 0},
        {"bar: line down", [&] { bar(SB_LINEDOWN); }, 1},
        {"bar: page down", [&] { bar(SB_PAGEDOWN); }, 1 + page},
        {"bar: line up", [&] { bar(SB_LINEUP); }, page},
        {"bar: page up", [&] { bar(SB_PAGEUP); }, 0},
        {"bar: bottom", [&] { bar(SB_BOTTOM); }, last},
        {"bar: top", [&] { bar(SB_TOP); }, 0},
        {"End again", [&] { key(VK_END); }, last},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ExpectListFrom(window, lines, (size_t)step.first);
        EXPECT_EQ("equal", Compare(Shown(window), Expected(client.right, client.bottom,
                                                           From(lines, (size_t)step.first))))
            << "the window's own painting";
    }
    EXPECT_EQ("equal", Compare(Shown(window), Expected(client.right, client.bottom,
                                                       From(lines, (size_t)last))))
        << "the window's own painting at the end";

    // Taller by half a page: the last lines stay at the bottom.
    Resize(640, 320 + page / 2 * LINE_HEIGHT);
    int taller = LinesThatFit(window);
    ASSERT_GT(taller, page);
    ASSERT_TRUE(HasScrollBar(window));
    ExpectListFrom(window, lines, (size_t)(COUNT - taller));

    // Tall enough for every line: the bar goes, the list starts at the top.
    RECT work;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    int height = (COUNT + 2) * LINE_HEIGHT + STATUS_HEIGHT + (frame.bottom - frame.top);
    Resize(640, height);
    RECT now;
    GetWindowRect(window, &now);
    if (now.bottom - now.top < height) {
        // The screen is too small for 100 lines: fewer routes, same window.
        lines = SetManyRoutes(LinesThatFit(window));
        Resize(640, 320);
        key(VK_END);
        Resize(640, height);
    }
    EXPECT_FALSE(HasScrollBar(window));
    client = ListOf(window);
    RECT outer;
    GetWindowRect(window, &outer);
    EXPECT_EQ(outer.right - outer.left - (frame.right - frame.left), client.right)
        << "no room kept for a bar";
    ExpectListFrom(window, lines, 0);
    EXPECT_EQ("equal", Compare(Shown(window), Expected(client.right, client.bottom, lines)));
}

// -- the About box -----------------------------------------------------------------

struct ExpectedControl {
    int id;
    const char *className;
    DWORD style;
    const char *text;  // NULL: the program's icon
    RECT units;        // left, top, width, height in dialog units
};

const ExpectedControl ABOUT_CONTROLS[] = {
    {IDC_ABOUT_ICON, "Static", WS_CHILD | WS_VISIBLE | SS_ICON, NULL, {14, 9, 16, 16}},
    {STATIC_TEXT, "Static", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | WS_GROUP,
     "velkin Version 1.0", {49, 10, 119, 8}},
    {STATIC_TEXT, "Static", WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP, "Art-Net universe router",
     {49, 20, 119, 8}},
    {IDOK, "Button", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, "OK",
     {195, 6, 30, 11}},
};
const DWORD ABOUT_STYLE = DS_MODALFRAME | WS_CAPTION | WS_SYSMENU | DS_SETFONT;
// What the dialog manager adds by itself.
const DWORD ABOUT_STYLE_ADDED = WS_VISIBLE | WS_CLIPSIBLINGS | DS_3DLOOK;

// Dialog units to pixels of `dialog`: place and size converted apart, as
// the dialog manager converts a template's x, y, cx and cy.
RECT Pixels(HWND dialog, const RECT &units)
{
    RECT place = units;
    MapDialogRect(dialog, &place);
    place.right += place.left;
    place.bottom += place.top;
    return place;
}

std::string RectText(const RECT &r)
{
    return Format("(%ld,%ld)-(%ld,%ld)", r.left, r.top, r.right, r.bottom);
}

// The About box's windows as this process sees them.
void CheckAboutBox(HWND dialog, HWND owner)
{
    EXPECT_EQ("#32770", ClassOf(dialog));
    EXPECT_EQ("About", TextOf(dialog));
    EXPECT_EQ(owner, GetWindow(dialog, GW_OWNER));
    EXPECT_FALSE(IsWindowEnabled(owner)) << "modal: the main window is disabled meanwhile";
    DWORD style = (DWORD)GetWindowLongA(dialog, GWL_STYLE);
    EXPECT_EQ(ABOUT_STYLE, style & ABOUT_STYLE) << Format("style 0x%08lx", style);
    EXPECT_EQ(0u, style & ~(ABOUT_STYLE | ABOUT_STYLE_ADDED)) << Format("style 0x%08lx", style);
    EXPECT_TRUE(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);

    // Its font: 8 point System.
    HFONT font = (HFONT)SendMessageA(dialog, WM_GETFONT, 0, 0);
    LOGFONTA face = {};
    ASSERT_TRUE(font != NULL && GetObjectA(font, sizeof face, &face));
    HDC screen = GetDC(NULL);
    int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(NULL, screen);
    EXPECT_STREQ("System", face.lfFaceName);
    EXPECT_EQ(-MulDiv(8, dpi, 72), face.lfHeight) << dpi << " dpi";

    // Placed at (22,17) dialog units from the main window's client area.
    POINT mainOrigin = {0, 0}, origin = {0, 0};
    ClientToScreen(owner, &mainOrigin);
    ClientToScreen(dialog, &origin);
    RECT client = ClientOf(dialog);
    RECT got = {origin.x - mainOrigin.x, origin.y - mainOrigin.y,
                origin.x - mainOrigin.x + client.right, origin.y - mainOrigin.y + client.bottom};
    EXPECT_EQ(RectText(Pixels(dialog, {22, 17, 230, 75})), RectText(got)) << "place and size";
    RECT outer, frame = client;
    GetWindowRect(dialog, &outer);
    AdjustWindowRectEx(&frame, style, FALSE, (DWORD)GetWindowLongA(dialog, GWL_EXSTYLE));
    EXPECT_EQ(frame.right - frame.left, outer.right - outer.left) << "the frame's width";
    EXPECT_EQ(frame.bottom - frame.top, outer.bottom - outer.top) << "the frame's height";

    // The controls, in the template's order.
    std::vector<HWND> controls;
    for (HWND c = GetWindow(dialog, GW_CHILD); c != NULL; c = GetWindow(c, GW_HWNDNEXT))
        controls.push_back(c);
    ASSERT_EQ(sizeof ABOUT_CONTROLS / sizeof ABOUT_CONTROLS[0], controls.size());
    for (size_t i = 0; i < controls.size(); ++i) {
        const ExpectedControl &expected = ABOUT_CONTROLS[i];
        HWND c = controls[i];
        SCOPED_TRACE(expected.text ? expected.text : "icon");
        EXPECT_EQ(expected.id, GetDlgCtrlID(c) & 0xFFFF);
        EXPECT_EQ(expected.className, ClassOf(c));
        EXPECT_EQ(expected.style, (DWORD)GetWindowLongA(c, GWL_STYLE));
        RECT r;
        GetWindowRect(c, &r);
        MapWindowPoints(NULL, dialog, (POINT *)&r, 2);
        RECT want = Pixels(dialog, expected.units);
        if (expected.text != NULL) {
            EXPECT_EQ(expected.text, TextOf(c));
            EXPECT_EQ(RectText(want), RectText(r));
            EXPECT_EQ(font, (HFONT)SendMessageA(c, WM_GETFONT, 0, 0));
            continue;
        }
        // An icon static takes its icon's size at the template's place.
        HICON icon = (HICON)SendMessageA(c, STM_GETICON, 0, 0);
        EXPECT_EQ(LoadIconA(Instance(), MAKEINTRESOURCEA(IDI_APP_ICON)), icon);
        EXPECT_EQ(want.left, r.left);
        EXPECT_EQ(want.top, r.top);
        EXPECT_EQ(GetSystemMetrics(SM_CXICON), r.right - r.left);
        EXPECT_EQ(GetSystemMetrics(SM_CYICON), r.bottom - r.top);
        // Its pixels: the program's icon on the dialog's background.
        UpdateWindow(dialog);
        int width = r.right - r.left, height = r.bottom - r.top;
        Canvas shown(width, height), drawn(width, height);
        HDC source = GetDC(dialog);
        BitBlt(shown.dc(), 0, 0, width, height, source, r.left, r.top, SRCCOPY);
        ReleaseDC(dialog, source);
        RECT all = {0, 0, width, height};
        FillRect(drawn.dc(), &all, GetSysColorBrush(COLOR_3DFACE));
        DrawIconEx(drawn.dc(), 0, 0, icon, width, height, 0, NULL, DI_NORMAL);
        EXPECT_EQ("equal",
                  Compare({width, height, shown.Pixels()}, {width, height, drawn.Pixels()}))
            << "the icon as shown";
    }
    EXPECT_EQ(GetDlgItem(dialog, IDOK), GetFocus()) << "OK has the focus";
}

// What a timer inside the About box's modal loop does with it.
struct AboutVisit {
    std::function<void(HWND)> look;   // checks, run once the box is up
    std::function<void(HWND)> close;  // how the user ends it
    HWND owner = NULL;
    HWND seen = NULL;
    int ticks = 0;
    bool forced = false;  // still open 2 s after `close`: ended by the test
    bool looked = false;
};

AboutVisit *Visit;

HWND FindAbout()
{
    HWND found = NULL;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM found) -> BOOL {
            if (ClassOf(w) == "#32770" && TextOf(w) == "About" && IsWindowVisible(w)) {
                *(HWND *)found = w;
                return FALSE;
            }
            return TRUE;
        },
        (LPARAM)&found);
    return found;
}

void CALLBACK OnAboutTimer(HWND, UINT, UINT_PTR, DWORD)
{
    AboutVisit *v = Visit;
    HWND dialog = FindAbout();
    if (dialog == NULL)
        return;
    if (!v->looked) {
        v->looked = true;
        v->seen = dialog;
        if (v->look)
            v->look(dialog);
        v->close(dialog);
        return;
    }
    if (++v->ticks == 100) {  // 20 ms each
        v->forced = true;
        EndDialog(dialog, 0);
    }
}

// Runs `open` with a timer ready for the box it opens; returns when `open`
// returns (the modal loop has ended).
void WithAboutBox(AboutVisit *visit, const std::function<void()> &open)
{
    Visit = visit;
    UINT_PTR timer = SetTimer(NULL, 0, 20, OnAboutTimer);
    open();
    KillTimer(NULL, timer);
    Visit = NULL;
}

void PostKey(HWND dialog, WPARAM key)
{
    HWND focus = GetFocus();
    HWND target = focus != NULL && IsChild(dialog, focus) ? focus : dialog;
    PostMessageA(target, WM_KEYDOWN, key, 1);
    PostMessageA(target, WM_KEYUP, key, 1u | 3u << 30);
}

TEST_F(Window, AboutBoxFromTheMenuCommand)
{
    SetRoutes({{1, "2.0.0.10"}});
    HWND window = Open(640, 320);
    AboutVisit visit;
    visit.look = [&](HWND dialog) { CheckAboutBox(dialog, window); };
    visit.close = [](HWND dialog) { PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0); };
    LRESULT result = 1;
    WithAboutBox(&visit, [&] { result = SendMessageA(window, WM_COMMAND, IDM_SHOW_ABOUT, 0); });
    EXPECT_TRUE(visit.looked) << "no About box came up";
    EXPECT_FALSE(visit.forced) << "OK did not end the box";
    EXPECT_EQ(0, result);
    EXPECT_FALSE(IsWindow(visit.seen)) << "the box is destroyed";
    EXPECT_TRUE(IsWindowEnabled(window));
    EXPECT_EQ(MainWindow, window);
    EXPECT_EQ(-1, TakeQuit()) << "the program goes on";
}

TEST_F(Window, EveryWayOfEndingTheAboutBox)
{
    HWND window = Open();
    const struct {
        const char *how;
        std::function<void(HWND)> close;
    } ways[] = {
        {"Escape", [](HWND d) { PostKey(d, VK_ESCAPE); }},
        {"Enter", [](HWND d) { PostKey(d, VK_RETURN); }},
        {"IDCANCEL", [](HWND d) { PostMessageA(d, WM_COMMAND, IDCANCEL, 0); }},
        {"IDOK", [](HWND d) { PostMessageA(d, WM_COMMAND, IDOK, 0); }},
        {"the close box", [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"a click on OK", [](HWND d) { PostMessageA(GetDlgItem(d, IDOK), BM_CLICK, 0, 0); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        AboutVisit visit;
        visit.close = way.close;
        WithAboutBox(&visit, [&] { SendMessageA(window, WM_COMMAND, IDM_SHOW_ABOUT, 0); });
        EXPECT_TRUE(visit.looked) << "no About box came up";
        EXPECT_FALSE(visit.forced) << "still open 2 s later";
        EXPECT_FALSE(IsWindow(visit.seen));
        EXPECT_TRUE(IsWindow(window));
        EXPECT_TRUE(IsWindowEnabled(window));
    }
    // The About box's own procedure: every other command leaves it open.
    EXPECT_FALSE(AboutDlgProc(window, WM_COMMAND, 999, 0));
}

// Marks Alt as held (or not) in this thread's keyboard state, which is
// what TranslateAcceleratorA looks at for a character's modifiers.
void HoldAlt(bool held)
{
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_MENU] = held ? 0x80 : 0;
    keys[VK_LMENU] = held ? 0x80 : 0;
    SetKeyboardState(keys);
}

// What the message loop makes of Alt+? and Alt+/ (WM_SYSCHAR, as
// TranslateMessage makes it from the keys with Alt held): the About box.
TEST_F(Window, AcceleratorsOpenTheAboutBox)
{
    HWND window = Open();
    HACCEL table = LoadAcceleratorsA(Instance(), MAKEINTRESOURCEA(IDR_MAIN_MENU));
    for (char c : {'?', '/'}) {
        SCOPED_TRACE(Format("Alt+%c", c));
        HoldAlt(true);
        AboutVisit visit;
        visit.close = [](HWND d) { PostKey(d, VK_ESCAPE); };
        int translated = 0;
        WithAboutBox(&visit, [&] {
            MSG message = {window, WM_SYSCHAR, (WPARAM)c, 1 | 1 << 29, GetTickCount(), {0, 0}};
            translated = TranslateAcceleratorA(window, table, &message);
        });
        HoldAlt(false);
        EXPECT_NE(0, translated);
        EXPECT_TRUE(visit.looked) << "no About box came up";
        EXPECT_FALSE(visit.forced);
    }
    // Without Alt, the same characters are typing, not commands.
    MSG plain = {window, WM_CHAR, (WPARAM)'?', 1, GetTickCount(), {0, 0}};
    EXPECT_EQ(0, TranslateAcceleratorA(window, table, &plain));
}

// -- the platform's modal loops under a flood ------------------------------------
//
// The menu bar and its menus, the system menu, the scroll bar's tracking and
// moving and sizing each run a message loop of the platform's own, which
// takes posted messages before input. Here the window is given a backlog of
// ArtDmx that it cannot work through at once, from a socket of this process,
// and kept flooded while it is in the loop; a key or mouse button, as real
// input (SendInput), must end the loop while most of that backlog is still
// waiting, and the datagrams must go on being forwarded inside the loop and
// after it.
//
// Each datagram carries its number in its slots, so ReceiveBuffer, which
// holds the last one taken, tells how far the window has got at any moment:
// the checks count datagrams, not milliseconds, and do not depend on the
// machine's speed.

const uint8_t FLOOD_UNIVERSE = 1;
const char FLOOD_ROUTE[] = "2.0.0.10";  // a receiver of the sandbox
const int FLOOD_SLOTS = 8;              // the number, then its complement
const int FLOOD_LENGTH = ARTDMX_HEADER_LENGTH + FLOOD_SLOTS;

// A run of batches and one batch more: the most the window may take between
// the input and the loop's end (the run under way when the input comes, and
// a batch), and the least it must have taken inside the loop before the input
// is given (more than the run that was due as the loop began: the runs go on
// inside it).
const uint32_t RUN_AND_BATCH = DRAIN_LIMIT * RUN_LIMIT + DRAIN_LIMIT;
// The backlog kept waiting for the window, at most: whatever its receive
// buffer holds without dropping a datagram (these small ones take up to about
// 1 KiB each in the kernel), up to this many. Even when the first run in the
// loop takes a whole run of it before the flood tops it up, more than
// RUN_AND_BATCH are then waiting, so a window that works through the backlog
// before the input fails the case whatever the flood's pace. (A receive
// buffer under 3 MiB, as Linux grants by default, holds less: there the
// flood's pace, which keeps the backlog up, decides.)
const uint32_t BACKLOG_MOST = 3072;
// Every flood is bounded: in count, in time, and it ends this long after the
// input, so that a window deaf to the input ends the loop all the same, once
// the backlog is through.
const uint32_t FLOOD_COUNT_MOST = 300000;
const DWORD FLOOD_MS_MOST = 10000;
const DWORD FLOOD_MS_AFTER_INPUT = 1000;
// After the loop, the flood goes on this long; then the window has this long
// to take whatever it left waiting.
const DWORD FLOOD_MS_AFTER_LOOP = 200;
const DWORD DRAIN_MS_MOST = 10000;
// The input is given by a watchdog this long after the loop began when the
// window has not forwarded enough inside it by then. A loop still running
// INPUT_AGAIN_MS after that (longer than any flood and its backlog last)
// gets the input again, and then as posted messages, so that a window deaf
// to it fails the case rather than hanging the run.
const DWORD INPUT_DEADLINE_MS = 5000;
const DWORD INPUT_AGAIN_MS = 10000;
const DWORD POST_AFTER_MS = 2000;

// ArtDmx for FLOOD_UNIVERSE carrying `number`.
void FloodDatagram(uint32_t number, uint8_t *datagram)
{
    static const uint8_t header[ARTDMX_HEADER_LENGTH] = {
        'A', 'r', 't', '-', 'N', 'e', 't', 0,   // ID
        0x00, 0x50,                             // OpCode, low byte first
        0, 14,                                  // ProtVer
        0, 0,                                   // Sequence, Physical
        FLOOD_UNIVERSE, 0,                      // SubUni, Net
        0, FLOOD_SLOTS,                         // Length, high byte first
    };
    memcpy(datagram, header, sizeof header);
    uint32_t complement = ~number;
    memcpy(datagram + ARTDMX_HEADER_LENGTH, &number, 4);
    memcpy(datagram + ARTDMX_HEADER_LENGTH + 4, &complement, 4);
}

// The number of the last flood datagram the window took (ReceiveBuffer
// holds it), or 0 when it holds something else. The flood's and the
// watchdog's threads read it too, while the window's thread may be receiving
// into it: a number counts only with its own complement and header beside it.
uint32_t NumberTaken()
{
    const volatile uint8_t *buffer = ReceiveBuffer;
    uint8_t seen[FLOOD_LENGTH];
    for (int i = 0; i < FLOOD_LENGTH; ++i)
        seen[i] = buffer[i];
    uint32_t number;
    memcpy(&number, seen + ARTDMX_HEADER_LENGTH, 4);
    uint8_t expected[FLOOD_LENGTH];
    FloodDatagram(number, expected);
    return memcmp(expected, seen, FLOOD_LENGTH) == 0 ? number : 0;
}

// Whether number `a` comes at or after `b`.
bool AtOrAfter(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) >= 0;
}

DWORD SinceTick(DWORD tick)
{
    return GetTickCount() - tick;
}

// Sends the flood from a thread of its own: numbered datagrams from `first`
// on, to 10.0.0.1:6454 (the window's receiving endpoint, in this process's
// own namespace), keeping at most `backlog` of them waiting for the window
// (what it has taken, NumberTaken tells), so that none is ever dropped for
// want of room; until Stop, its deadline or its count.
class Flood {
public:
    Flood(uint32_t first, uint32_t backlog)
        : first_(first), backlog_(backlog), sent_(first - 1), taken_(first - 1)
    {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = inet_addr(RECEIVE_ADDRESS);
        to_.sin_port = htons(ARTNET_PORT);
        filled_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        deadline_ = GetTickCount() + FLOOD_MS_MOST;
    }
    ~Flood()
    {
        Stop();
        CloseHandle(filled_);
        closesocket(socket_);
        if (started_)
            WSACleanup();
    }
    bool Ready() const { return socket_ != INVALID_SOCKET; }

    // Starts the thread and waits until the backlog is sent (or `ms` pass).
    bool StartFilled(DWORD ms)
    {
        thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
        return thread_ != NULL && WaitForSingleObject(filled_, ms) == WAIT_OBJECT_0;
    }
    // The flood ends `ms` from now, unless it ends before.
    void EndIn(DWORD ms)
    {
        DWORD end = GetTickCount() + ms;
        if ((int32_t)(end - deadline_) < 0)
            deadline_ = end;
    }
    void Stop()
    {
        stop_ = true;
        if (thread_ != NULL) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = NULL;
        }
    }
    uint32_t LastSent() const { return sent_; }
    bool Finished() const { return thread_ == NULL || WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0; }
    // One more datagram, once the thread has stopped.
    bool SendNext()
    {
        uint8_t datagram[FLOOD_LENGTH];
        FloodDatagram(sent_ + 1, datagram);
        if (sendto(socket_, (const char *)datagram, sizeof datagram, 0, (const sockaddr *)&to_,
                   sizeof to_) != FLOOD_LENGTH)
            return false;
        ++sent_;
        return true;
    }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        ((Flood *)self)->Send();
        return 0;
    }
    void Send()
    {
        uint8_t datagram[FLOOD_LENGTH];
        while (!stop_ && sent_ - first_ + 1 < FLOOD_COUNT_MOST &&
               (int32_t)(GetTickCount() - deadline_) < 0) {
            uint32_t taken = NumberTaken();
            if (taken != 0 && AtOrAfter(taken, taken_))
                taken_ = taken;
            uint32_t waiting = sent_ - taken_;
            if (waiting >= backlog_) {
                SetEvent(filled_);
                Sleep(1);
                continue;
            }
            for (uint32_t i = waiting; i < backlog_ && i < waiting + DRAIN_LIMIT; ++i) {
                FloodDatagram(sent_ + 1, datagram);
                if (sendto(socket_, (const char *)datagram, sizeof datagram, 0,
                           (const sockaddr *)&to_, sizeof to_) != FLOOD_LENGTH)
                    break;
                ++sent_;
            }
        }
        SetEvent(filled_);
    }

    const uint32_t first_;
    const uint32_t backlog_;
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    sockaddr_in to_ = {};
    HANDLE thread_ = NULL;
    HANDLE filled_ = NULL;
    std::atomic<bool> stop_{false};
    std::atomic<DWORD> deadline_;
    std::atomic<uint32_t> sent_;
    uint32_t taken_;  // the last number the window is known to have taken
};

// Numbers go on from case to case, so that what ReceiveBuffer still holds
// from one is never taken for a datagram of the next.
uint32_t NextNumber = 1;

// -- what flows: each route's rate and the status lines ------------------------
//
// The figures' clock is set far ahead of the platform's here: the window's
// own refreshes (its timer, the end of each run) then find their second not
// yet up, and the test refreshes the figures itself, at the times it names,
// so that the counts shown are exact.

const uint32_t FIGURES_AHEAD = 0x40000000u;
const int RATE_GAP = 16;  // between the longest route line and the rates

// `count` ArtDmx datagrams of 24 slots for `universe`, to 10.0.0.1:6454, from
// a socket of this process (its source is 10.0.0.1). Returns how many went.
int SendArtDmx(uint8_t universe, int count)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return 0;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(RECEIVE_ADDRESS);
    to.sin_port = htons(ARTNET_PORT);
    uint8_t datagram[ARTDMX_HEADER_LENGTH + 24] = {
        'A', 'r', 't', '-', 'N', 'e', 't', 0,  // ID
        0x00, 0x50,                            // OpCode, low byte first
        0, 14, 0, 0,                           // ProtVer, Sequence, Physical
        universe, 0,                           // SubUni, Net
        0, 24,                                 // Length
    };
    int sent = 0;
    while (sent < count && sendto(s, (const char *)datagram, sizeof datagram, 0,
                                  (const sockaddr *)&to, sizeof to) == (int)sizeof datagram)
        ++sent;
    closesocket(s);
    return sent;
}

// Dispatches until nothing waits in ReceiveSocket, then a little longer, at
// most `ms`. Returns whether the socket was empty.
bool PumpUntilTaken(DWORD ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        Pump(20);
        u_long waiting = 1;
        if (ioctlsocket(ReceiveSocket, FIONREAD, &waiting) == 0 && waiting == 0) {
            Pump(50);
            return true;
        }
        if (SinceTick(start) >= ms)
            return false;
    }
}

// The x of the rates: right of the longest line, in the font a DC starts with.
int RateX(const std::vector<std::string> &lines)
{
    HDC dc = GetDC(NULL);
    int widest = 0;
    for (const std::string &line : lines) {
        SIZE size;
        GetTextExtentPoint32A(dc, line.c_str(), (int)line.size(), &size);
        widest = std::max(widest, (int)size.cx);
    }
    ReleaseDC(NULL, dc);
    return LINE_X + widest + RATE_GAP;
}

// The list as it must show: the route lines as ever, and beside each with
// traffic its rate, in a column of its own.
Picture ExpectedWithRates(int width, int height, const std::vector<std::string> &lines,
                          const std::vector<std::string> &rates)
{
    Canvas canvas(width, height);
    RECT rect = {LINE_X, 0, width, height};
    RECT rate = {RateX(lines), 0, width, height};
    for (size_t i = 0; i < lines.size(); ++i) {
        DrawTextA(canvas.dc(), lines[i].c_str(), (int)lines[i].size(), &rect, 0);
        if (!rates[i].empty())
            DrawTextA(canvas.dc(), rates[i].c_str(), (int)rates[i].size(), &rate, 0);
        rect.top += LINE_HEIGHT;
        rate.top += LINE_HEIGHT;
    }
    return {width, height, canvas.Pixels()};
}

// The status lines' part of the client area.
RECT StatusOf(HWND window)
{
    RECT status = ClientOf(window);
    status.top = ListOf(window).bottom;
    return status;
}

// The status lines as they must show, each cut with an ellipsis at the right
// edge, under a rule 2 pixels below the list.
Picture ExpectedStatus(int width, const std::vector<std::string> &texts)
{
    Canvas canvas(width, STATUS_HEIGHT);
    RECT rule = {0, 2, width, 3};
    FillRect(canvas.dc(), &rule, GetSysColorBrush(COLOR_3DSHADOW));
    RECT rect = {LINE_X, 4, width, 4 + LINE_HEIGHT};
    for (const std::string &text : texts) {
        DrawTextA(canvas.dc(), text.c_str(), (int)text.size(), &rect,
                  DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        OffsetRect(&rect, 0, LINE_HEIGHT);
    }
    return {width, STATUS_HEIGHT, canvas.Pixels()};
}

// A region's rectangles, or "none".
std::string RegionText(HRGN region)
{
    char data[4096];
    DWORD size = GetRegionData(region, sizeof data, (RGNDATA *)data);
    const RGNDATA *rgn = (const RGNDATA *)data;
    const RECT *rects = (const RECT *)rgn->Buffer;
    std::string text;
    for (DWORD i = 0; size > 0 && i < rgn->rdh.nCount; ++i)
        text += RectText(rects[i]) + " ";
    return text.empty() ? "none" : text;
}

// "equal", or the window's update region against the rectangles wanted.
std::string CompareUpdateRegion(HWND window, const std::vector<RECT> &wanted)
{
    HRGN got = CreateRectRgn(0, 0, 0, 0);
    GetUpdateRgn(window, got, FALSE);
    HRGN want = CreateRectRgn(0, 0, 0, 0);
    for (const RECT &r : wanted) {
        HRGN part = CreateRectRgnIndirect(&r);
        CombineRgn(want, want, part, RGN_OR);
        DeleteObject(part);
    }
    std::string result = EqualRgn(got, want) ? std::string("equal")
                                             : "update region " + RegionText(got) + ", wanted " +
                                                   RegionText(want);
    DeleteObject(got);
    DeleteObject(want);
    return result;
}

const char ENDPOINTS_LINE[] = "Receiving on 10.0.0.1:6454, sending from 2.0.0.1:6454";

TEST_F(Window, RatesAndStatusAfterAKnownCount)
{
    SetRoutes({{3, "2.0.0.10"}, {5, "2.0.0.10"}});
    const std::vector<std::string> lines = {"Universe 3 send to 2.0.0.10",
                                            "Universe 5 send to 2.0.0.10"};
    HWND window = Open(640, 320);
    RECT list = ListOf(window);
    RECT status = StatusOf(window);
    EXPECT_EQ("equal", Compare(ShownIn(window, status),
                               ExpectedStatus(status.right,
                                              {"Nothing received", "Not routed: none",
                                               ENDPOINTS_LINE})))
        << "as it opens";

    ClearFigures();
    const uint32_t T0 = GetTickCount() + FIGURES_AHEAD;
    RefreshFigures(T0);
    ASSERT_EQ(30, SendArtDmx(3, 30));
    ASSERT_EQ(7, SendArtDmx(9, 7));  // no route
    ASSERT_TRUE(PumpUntilTaken(5000)) << "the window did not take the datagrams";
    ASSERT_TRUE(RefreshFigures(T0 + 1000));
    UpdateWindow(window);
    SendMessageA(window, WM_FIGURES_REFRESHED, 0, 0);
    // Only what changed is repainted: the rate of universe 3, the first two
    // status lines; not the route lines, nor the endpoints' line.
    int x = RateX(lines);
    RECT rate = {x, 0, list.right, LINE_HEIGHT};
    RECT flow = {0, list.bottom + 4, list.right, list.bottom + 4 + LINE_HEIGHT};
    RECT unrouted = flow;
    OffsetRect(&unrouted, 0, LINE_HEIGHT);
    EXPECT_EQ("equal", CompareUpdateRegion(window, {rate, flow, unrouted}));
    EXPECT_EQ("equal", Compare(Shown(window), ExpectedWithRates(list.right, list.bottom, lines,
                                                                {"30 pps", ""})));
    EXPECT_EQ("equal",
              Compare(ShownIn(window, status),
                      ExpectedStatus(status.right, {"Received 37 pps, forwarded 30 pps, from 10.0.0.1",
                                                    "Not routed: universe 9 at 7 pps",
                                                    ENDPOINTS_LINE})));

    // Quiet for a few seconds: the rate goes, and the list is as it was.
    for (uint32_t second = 2; second <= 1 + QUIET_SECONDS; ++second) {
        ASSERT_TRUE(RefreshFigures(T0 + second * 1000u));
        SendMessageA(window, WM_FIGURES_REFRESHED, 0, 0);
    }
    EXPECT_EQ("equal", Compare(Shown(window), Expected(list.right, list.bottom, lines)));
    EXPECT_EQ("equal", Compare(ShownIn(window, status),
                               ExpectedStatus(status.right, {"Nothing received",
                                                             "Not routed: none", ENDPOINTS_LINE})));
    ClearFigures();
}

// Under a flood the figures' timer never comes (a timer's message waits for
// every posted one): the end of each run refreshes them, once a second.
TEST_F(Window, FiguresRefreshUnderAFlood)
{
    SetRoutes({{FLOOD_UNIVERSE, FLOOD_ROUTE}});
    HWND window = Open(640, 320);
    static int refreshes;
    static int timers;
    static WNDPROC realProc;
    refreshes = timers = 0;
    realProc = (WNDPROC)SetWindowLongPtrA(
        window, GWLP_WNDPROC, (LONG_PTR)(WNDPROC)[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            refreshes += m == WM_FIGURES_REFRESHED ? 1 : 0;
            timers += m == WM_TIMER && wp == FIGURES_TIMER ? 1 : 0;
            return CallWindowProcA(realProc, w, m, wp, lp);
        });
    int bufferBytes = 0;
    int length = sizeof bufferBytes;
    ASSERT_EQ(0, getsockopt(ReceiveSocket, SOL_SOCKET, SO_RCVBUF, (char *)&bufferBytes, &length));
    Flood flood(NextNumber, std::min(BACKLOG_MOST, (uint32_t)bufferBytes / 1024));
    ASSERT_TRUE(flood.Ready());
    ASSERT_TRUE(flood.StartFilled(5000));
    const DWORD FLOOD_MS = 3500;
    flood.EndIn(FLOOD_MS);
    DWORD start = GetTickCount();
    std::string during;
    while (SinceTick(start) < FLOOD_MS) {
        Pump(100);
        if (refreshes > 0 && during.empty()) {
            char line[STATUS_LINE_SIZE];
            FormatFlowLine(line, sizeof line);
            during = line;
        }
    }
    int refreshed = refreshes;
    int timed = timers;
    flood.Stop();
    NextNumber = flood.LastSent() + 1;
    PumpUntilTaken(10000);
    SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)realProc);
    printf("%d refreshes and %d timer messages in %u ms of flood; %s\n", refreshed, timed,
           (unsigned)FLOOD_MS, during.c_str());
    EXPECT_GE(refreshed, 2) << "in " << FLOOD_MS << " ms of flood";
    EXPECT_LE(refreshed, (int)(FLOOD_MS / 1000) + 1) << "once a second at most";
    EXPECT_EQ(0u, during.find("Received ")) << during;
}

// -- inputs

INPUT Key(WORD key, bool up)
{
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = (WORD)MapVirtualKeyA(key, MAPVK_VK_TO_VSC);
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

std::vector<INPUT> Press(std::initializer_list<WORD> keys)
{
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        inputs.push_back(Key(key, false));
        inputs.push_back(Key(key, true));
    }
    return inputs;
}

std::vector<INPUT> LeftButtonUp()
{
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    return {input};
}

// -- one visit to a loop, as the window's thread and the watchdog see it

struct LoopVisit {
    HWND window = NULL;
    Flood *flood = NULL;
    std::vector<INPUT> input;
    UINT endMessage = 0;
    uint32_t entry = 0;  // the last number taken before the loop
    // Set while the loop runs.
    std::atomic<bool> inLoop{false};
    DWORD entryTick = 0;
    // Who gave the input: 0 nobody yet, 1 this thread once the window had
    // forwarded enough inside the loop, 2 the watchdog.
    std::atomic<int> givenBy{0};
    uint32_t takenAtInput = 0;
    uint32_t sentAtInput = 0;
    DWORD inputTick = 0;
    UINT inputsQueued = 0;
    bool givenAgain = false;
    bool cancelled = false;  // the input posted as messages
    uint32_t takenAtEnd = 0;
    DWORD endTick = 0;
    int endMessages = 0;  // endMessage seen after the input
    HANDLE ended = NULL;  // set once the loop has returned
};

LoopVisit *Visiting;
WNDPROC LoopPrevProc;

void GiveInput(LoopVisit *v, int by, uint32_t taken)
{
    int nobody = 0;
    if (!v->givenBy.compare_exchange_strong(nobody, by))
        return;
    v->takenAtInput = taken;
    v->sentAtInput = v->flood->LastSent();
    v->inputTick = GetTickCount();
    v->flood->EndIn(FLOOD_MS_AFTER_INPUT);
    v->inputsQueued = SendInput((UINT)v->input.size(), v->input.data(), sizeof(INPUT));
}

// Every message the window's thread takes, in the loop or not, passes here.
LRESULT CALLBACK OnGetMessage(int code, WPARAM wParam, LPARAM lParam)
{
    LoopVisit *v = Visiting;
    if (code == HC_ACTION && v != NULL) {
        uint32_t taken = NumberTaken();
        if (v->inLoop && taken != 0 && AtOrAfter(taken, v->entry + RUN_AND_BATCH))
            GiveInput(v, 1, taken);
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

// Notes the message that ends the loop, once the input has been given.
LRESULT CALLBACK LoopEndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LoopVisit *v = Visiting;
    if (v != NULL && message == v->endMessage && v->givenBy != 0)
        ++v->endMessages;
    return CallWindowProcA(LoopPrevProc, window, message, wParam, lParam);
}

// The input as posted messages, which every loop takes in turn with the
// flood's own, and WM_CANCELMODE before them.
void PostInput(const LoopVisit *v)
{
    PostMessageA(v->window, WM_CANCELMODE, 0, 0);
    for (const INPUT &input : v->input) {
        if (input.type == INPUT_MOUSE)
            PostMessageA(v->window, WM_LBUTTONUP, 0, 0);
        else if (input.ki.dwFlags & KEYEVENTF_KEYUP)
            PostMessageA(v->window, WM_KEYUP, input.ki.wVk, 1u | 3u << 30);
        else
            PostMessageA(v->window, WM_KEYDOWN, input.ki.wVk, 1);
    }
}

DWORD WINAPI Watchdog(LPVOID visit)
{
    LoopVisit *v = (LoopVisit *)visit;
    if (WaitForSingleObject(v->ended, INPUT_DEADLINE_MS) != WAIT_TIMEOUT)
        return 0;
    GiveInput(v, 2, NumberTaken());
    if (WaitForSingleObject(v->ended, INPUT_AGAIN_MS) != WAIT_TIMEOUT)
        return 0;
    SendInput((UINT)v->input.size(), v->input.data(), sizeof(INPUT));
    v->givenAgain = true;
    for (int i = 0; i < 5 && WaitForSingleObject(v->ended, POST_AFTER_MS) == WAIT_TIMEOUT; ++i) {
        PostInput(v);
        v->cancelled = true;
    }
    return 0;
}

// Dispatches this thread's messages until `done` or `ms` pass.
bool PumpUntil(const std::function<bool()> &done, DWORD ms)
{
    DWORD start = GetTickCount();
    while (!done()) {
        if (SinceTick(start) >= ms)
            return false;
        Pump(5);
    }
    return true;
}

// -- the loops

// Screen coordinates as WM_NC* messages carry them.
LPARAM ScreenPoint(POINT p)
{
    return MAKELPARAM((WORD)(short)p.x, (WORD)(short)p.y);
}

// The middle of the vertical scroll bar's down arrow.
POINT ScrollDownArrow(HWND window)
{
    SCROLLBARINFO bar = {};
    bar.cbSize = sizeof bar;
    GetScrollBarInfo(window, OBJID_VSCROLL, &bar);
    return {(bar.rcScrollBar.left + bar.rcScrollBar.right) / 2,
            bar.rcScrollBar.bottom - bar.dxyLineButton / 2};
}

POINT MenuBarItem(HWND window, int item)
{
    RECT r;
    GetMenuItemRect(window, GetMenu(window), (UINT)item, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

POINT CaptionMiddle(HWND window)
{
    RECT r;
    GetWindowRect(window, &r);
    return {(r.left + r.right) / 2, r.top + GetSystemMetrics(SM_CYFRAME) +
                                        GetSystemMetrics(SM_CYCAPTION) / 2};
}

struct ModalLoopCase {
    const char *name;
    // How the loop begins: WM_SYSCOMMAND with `command` and `key`, as the
    // keys send it, or when `at` is set, the left button pressed there on
    // the window's frame, which is `hitTest` there.
    WPARAM command;
    LPARAM key;
    POINT (*at)(HWND window);
    LRESULT hitTest;
    // What ends it.
    std::vector<INPUT> (*input)();
    // What the window gets as the loop ends.
    UINT endMessage;
};

std::vector<INPUT> PressEscape()
{
    return Press({VK_ESCAPE});
}

// The first Escape closes the open menu, the second leaves the menu bar.
std::vector<INPUT> PressEscapeTwice()
{
    return Press({VK_ESCAPE, VK_ESCAPE});
}

// An arrow picks the edge to size, Escape ends it.
std::vector<INPUT> PressRightThenEscape()
{
    return Press({VK_RIGHT, VK_ESCAPE});
}

POINT FileOnMenuBar(HWND window)
{
    return MenuBarItem(window, 0);
}

const ModalLoopCase MODAL_LOOPS[] = {
    {"MenuBarByAltF", SC_KEYMENU, 'f', NULL, 0, PressEscapeTwice, WM_EXITMENULOOP},
    {"MenuBarByMouse", 0, 0, FileOnMenuBar, HTMENU, PressEscapeTwice, WM_EXITMENULOOP},
    {"SystemMenuByAltSpace", SC_KEYMENU, ' ', NULL, 0, PressEscapeTwice, WM_EXITMENULOOP},
    {"ScrollBarDownArrow", 0, 0, ScrollDownArrow, HTVSCROLL, LeftButtonUp, WM_CAPTURECHANGED},
    {"MoveByKeys", SC_MOVE, 0, NULL, 0, PressEscape, WM_EXITSIZEMOVE},
    {"MoveByCaption", 0, 0, CaptionMiddle, HTCAPTION, LeftButtonUp, WM_EXITSIZEMOVE},
    {"SizeByKeys", SC_SIZE, 0, NULL, 0, PressRightThenEscape, WM_EXITSIZEMOVE},
};

void PrintTo(const ModalLoopCase &loop, std::ostream *out)
{
    *out << loop.name;
}

class ModalLoop : public Window, public ::testing::WithParamInterface<ModalLoopCase> {
protected:
    // 100 routes, all to the sandbox's receiver: the list needs its
    // scroll bar.
    HWND OpenRouted()
    {
        ClearRoutes();
        for (int u = 0; u < 100; ++u)
            SetRoute((uint8_t)u, inet_addr(FLOOD_ROUTE));
        return Open(640, 320);
    }
};

TEST_P(ModalLoop, InputEndsItWhileForwardingGoesOn)
{
    const ModalLoopCase &loop = GetParam();
    HWND window = OpenRouted();
    ASSERT_TRUE(HasScrollBar(window));
    ASSERT_NE(INVALID_SOCKET, ReceiveSocket);
    int bufferBytes = 0;
    int length = sizeof bufferBytes;
    ASSERT_EQ(0, getsockopt(ReceiveSocket, SOL_SOCKET, SO_RCVBUF, (char *)&bufferBytes, &length));
    uint32_t backlog = std::min(BACKLOG_MOST, (uint32_t)bufferBytes / 1024);

    // Real input goes to the foreground thread: under Wine, without a window
    // manager, keys sent while another thread's window (or the desktop) is
    // in the foreground never reach this thread's queue; the mouse reaches
    // the window that holds the capture all the same. The new window is in
    // the foreground already, and made sure of here.
    SetForegroundWindow(window);
    SetFocus(window);
    Pump(50);
    ASSERT_EQ(window, GetForegroundWindow());
    ASSERT_EQ(window, GetFocus());
    POINT at = {0, 0};
    if (loop.at != NULL) {
        at = loop.at(window);
        ASSERT_EQ(loop.hitTest, SendMessageA(window, WM_NCHITTEST, 0, ScreenPoint(at)))
            << "the hit test at (" << at.x << "," << at.y << ")";
        SetCursorPos(at.x, at.y);
        Pump(20);
    }
    RECT placeBefore;
    GetWindowRect(window, &placeBefore);

    // The backlog waits in the receive buffer, and its notification in the
    // queue, as the loop begins: nothing is dispatched meanwhile.
    Flood flood(NextNumber, backlog);
    ASSERT_TRUE(flood.Ready());
    DWORD fillTick = GetTickCount();
    ASSERT_TRUE(flood.StartFilled(5000)) << "the backlog of " << backlog << " was not sent";
    DWORD fillMs = SinceTick(fillTick);

    LoopVisit visit;
    visit.window = window;
    visit.flood = &flood;
    visit.input = loop.input();
    visit.endMessage = loop.endMessage;
    visit.entry = NextNumber - 1;
    visit.ended = CreateEventA(NULL, TRUE, FALSE, NULL);
    Visiting = &visit;
    LoopPrevProc = (WNDPROC)SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)LoopEndProc);
    HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, OnGetMessage, NULL, GetCurrentThreadId());
    HANDLE watchdog = CreateThread(NULL, 0, Watchdog, &visit, 0, NULL);
    visit.entryTick = GetTickCount();
    visit.inLoop = true;
    if (loop.at != NULL)
        SendMessageA(window, WM_NCLBUTTONDOWN, (WPARAM)loop.hitTest, ScreenPoint(at));
    else
        SendMessageA(window, WM_SYSCOMMAND, loop.command, loop.key);
    visit.inLoop = false;
    visit.takenAtEnd = NumberTaken();
    visit.endTick = GetTickCount();
    SetEvent(visit.ended);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    UnhookWindowsHookEx(hook);
    SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)LoopPrevProc);
    Visiting = NULL;
    CloseHandle(visit.ended);

    // After the loop the window goes on forwarding: under the flood a little
    // longer, then whatever it left waiting, then one datagram alone, which
    // only resumed notifications bring in.
    flood.EndIn(FLOOD_MS_AFTER_LOOP);
    bool drained = PumpUntil(
        [&] { return flood.Finished() && NumberTaken() == flood.LastSent(); }, DRAIN_MS_MOST);
    DWORD drainMs = SinceTick(visit.endTick);
    flood.Stop();
    uint32_t last = flood.LastSent();
    uint32_t drainedTo = NumberTaken();
    bool alone = flood.SendNext() && PumpUntil([&] { return NumberTaken() == last + 1; }, 2000);
    NextNumber = flood.LastSent() + 1;

    uint32_t before = visit.takenAtInput - visit.entry;
    uint32_t after = visit.takenAtEnd - visit.takenAtInput;
    uint32_t waitingAtInput = visit.sentAtInput - visit.takenAtInput;
    printf("%s: backlog %u sent in %lu ms; input %s %lu ms into the loop, %u taken in it "
           "before, %u waiting; loop ended %lu ms after the input, %u taken meanwhile; "
           "after it, %u more taken in %lu ms\n",
           loop.name, backlog, fillMs,
           visit.givenBy == 1 ? "given" : "forced by the watchdog",
           visit.inputTick - visit.entryTick, before, waitingAtInput,
           visit.endTick - visit.inputTick, after, drainedTo - visit.takenAtEnd, drainMs);

    ASSERT_NE(0, visit.givenBy) << "the loop ended before the input: no loop";
    EXPECT_EQ(visit.input.size(), visit.inputsQueued) << "SendInput";
    EXPECT_EQ(1, visit.givenBy.load())
        << "forwarding stalled in the loop: " << before << " datagrams taken in "
        << INPUT_DEADLINE_MS << " ms, " << RUN_AND_BATCH << " wanted";
    EXPECT_LE(after, RUN_AND_BATCH)
        << "datagrams taken between the input and the loop's end (" << waitingAtInput
        << " were waiting at the input)";
    EXPECT_FALSE(visit.givenAgain) << "the input had to be given again";
    EXPECT_FALSE(visit.cancelled) << "the loop ended only once the input was posted to it";
    EXPECT_GE(visit.endMessages, 1) << "the loop's end message did not come after the input";
    EXPECT_TRUE(drained) << "after the loop: taken up to " << drainedTo << " of " << last;
    EXPECT_TRUE(alone) << "a datagram alone after the loop was not taken";

    // The loop left the window as it was.
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(window, GetForegroundWindow());
    EXPECT_EQ(NULL, GetCapture());
    EXPECT_EQ(-1, TakeQuit()) << "the program goes on";
    RECT placeAfter;
    GetWindowRect(window, &placeAfter);
    if (loop.endMessage == WM_EXITSIZEMOVE && loop.at == NULL) {
        EXPECT_EQ(RectText(placeBefore), RectText(placeAfter)) << "Escape puts it back";
    }
}

INSTANTIATE_TEST_SUITE_P(Flood, ModalLoop, ::testing::ValuesIn(MODAL_LOOPS),
                         [](const ::testing::TestParamInfo<ModalLoopCase> &info) {
                             return std::string(info.param.name);
                         });

// -- commands, the end, the socket error box -----------------------------------------

// Windows created while `act` runs on this thread.
int WindowsCreatedBy(const std::function<void()> &act)
{
    static int created;
    created = 0;
    HHOOK hook = SetWindowsHookExA(
        WH_CBT,
        [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (code == HCBT_CREATEWND)
                ++created;
            return CallNextHookEx(NULL, code, wParam, lParam);
        },
        NULL, GetCurrentThreadId());
    act();
    UnhookWindowsHookEx(hook);
    return created;
}

TEST_F(Window, OtherCommandsGoToTheDefaultProcedure)
{
    SetRoutes({{7, "2.0.0.10"}});
    HWND window = Open(640, 320);
    Picture before = Shown(window);
    SOCKET receive = ReceiveSocket;
    RECT place;
    GetWindowRect(window, &place);
    for (WPARAM command : std::vector<WPARAM>{0, 103, 106, 999, 0xFFFF, MAKEWPARAM(999, 1)}) {
        SCOPED_TRACE(Format("WM_COMMAND 0x%x", (unsigned)command));
        MessageBoxCatcher catcher;
        LRESULT ours = 1;
        int created = WindowsCreatedBy([&] {
            ours = MainWndProc(window, WM_COMMAND, command, 0);
        });
        EXPECT_EQ(DefWindowProcA(window, WM_COMMAND, command, 0), ours);
        EXPECT_EQ(0, created) << "a window (a dialog, a box) was made";
        EXPECT_TRUE(catcher.Boxes().empty()) << catcher.FirstText();
        EXPECT_FALSE(Pump(20)) << "the program quit";
        EXPECT_TRUE(IsWindow(window));
        EXPECT_EQ(window, MainWindow);
        EXPECT_EQ(receive, ReceiveSocket);
        EXPECT_EQ("velkin", TextOf(window));
        RECT now;
        GetWindowRect(window, &now);
        EXPECT_EQ(RectText(place), RectText(now));
        EXPECT_EQ(DescribeMenu(GetMenu(window)), "&File(E&xit=105) &Help(&About ...=104)");
        EXPECT_EQ("equal", Compare(Shown(window), before));
    }
}

TEST_F(Window, ExitCloseAndTheCloseBoxEndTheProgram)
{
    const struct {
        const char *how;
        UINT message;
        WPARAM wParam;
    } ways[] = {
        {"File, Exit", WM_COMMAND, IDM_QUIT},
        {"WM_CLOSE", WM_CLOSE, 0},
        {"the close box", WM_SYSCOMMAND, SC_CLOSE},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        Open();
        SOCKET send = SendSocket, receive = ReceiveSocket;
        ASSERT_NE(INVALID_SOCKET, receive);
        MessageBoxCatcher catcher;
        PostMessageA(window_, way.message, way.wParam, 0);
        EXPECT_TRUE(Pump(5000)) << "no WM_QUIT";
        ExpectEnded(send, receive);
        EXPECT_TRUE(catcher.Boxes().empty()) << catcher.FirstText();
    }
}

// An error on the receiving socket, notified three times back to back: the
// box's modal loop dispatches the other two while it is up. One box, then
// the window goes, and with it the endpoints, once.
TEST_F(Window, SocketErrorShowsOneBoxThenEnds)
{
    SetRoutes({{1, "2.0.0.10"}});
    HWND window = Open();
    SOCKET send = SendSocket, receive = ReceiveSocket;
    MessageBoxCatcher catcher;
    // Not an error that says the network went away (those reopen the
    // socket): a closed connection's.
    for (int i = 0; i < 3; ++i)
        PostMessageA(window, WM_SOCKET_EVENT, (WPARAM)receive,
                     WSAMAKESELECTREPLY(FD_CLOSE, WSAECONNABORTED));
    EXPECT_TRUE(Pump(5000)) << "no WM_QUIT";
    ASSERT_EQ(1u, catcher.Boxes().size()) << "boxes shown";
    const CaughtBox &box = catcher.Boxes()[0];
    EXPECT_EQ("Error", box.caption);
    EXPECT_EQ("Connection to server failed", box.text);
    EXPECT_EQ(window, box.owner);
    EXPECT_EQ(LoadIconA(NULL, IDI_HAND), box.icon) << "MB_ICONERROR";
    EXPECT_EQ("1 OK", box.buttons);
    ExpectEnded(send, receive);
}

// The two boxes of the settings file: no owner (there is no window yet), no
// icon, one OK button.
TEST(SettingsBoxes, PlainBoxesWithoutOwner)
{
    const struct {
        const char *name;
        bool present;
        const char *text;
    } cases[] = {
        {"no file", false, "Error opening config file."},
        {"empty file", true, "Error reading config file."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveSettingsFile();
        if (c.present)
            WriteSettingsFile("");
        MessageBoxCatcher catcher;
        EXPECT_EQ(-1, LoadSettings());
        ASSERT_EQ(1u, catcher.Boxes().size());
        const CaughtBox &box = catcher.Boxes()[0];
        EXPECT_EQ("Zendrel", box.caption);
        EXPECT_EQ(c.text, box.text);
        EXPECT_EQ(NULL, box.owner);
        EXPECT_EQ(NULL, box.icon);
        EXPECT_EQ("1 OK", box.buttons);
    }
    RemoveSettingsFile();
}

}  // namespace
