// velkin_ui_driver: drives a running velkin.exe through the platform only:
// finds its windows, reads them, sends it messages, captures its pixels.
//
//     velkin_ui_driver COMMAND [ARGS...]
//
// Every check prints one line, "ok   NAME: GOT" or
// "FAIL NAME: got GOT, expected EXPECTED (GetLastError N)"; lines starting
// with "info" carry values for the runner (window ids, points, files). The
// exit status is 0 when every check passed, 1 when one failed, 2 on bad usage.
//
// Commands (a window is waited for with a 30 s timeout, polling):
//   main-window                       class, title, style, visibility and the whole menu
//   about-open menu|wait [--png P]    menu: posts WM_COMMAND 104 (Help, About ...); wait: the
//                                     box is opened from outside (keystrokes). Checks the
//                                     About box whole and leaves it open.
//   about-close bm-click|sc-close|wait
//                                     ends the About box with BM_CLICK on OK, WM_SYSCOMMAND
//                                     SC_CLOSE, or waits for it to end (keystrokes, clicks from
//                                     outside); checks the main window is left as it was.
//   routes [--png P] [LINE...]        the client area against the lines drawn by the driver
//   resize W H [--png P] [LINE...]    resizes the main window, then the same comparison
//   unknown-command ID                posts WM_COMMAND ID and checks nothing changed
//   post-socket-event COUNT EVENT ERROR
//                                     posts COUNT times 0x6969 with MAKELONG(EVENT, ERROR)
//   message-box CAPTION TEXT main|none icon|noicon [--no-main] [--png P]
//                                     waits for a message box of velkin and checks it whole;
//                                     --no-main: no "VELKIN" window may exist meanwhile
//   close-box CAPTION [--exit] [--no-main]
//                                     presses the box's OK button; --exit: then velkin must end,
//                                     without another box, with exit code 0
//   quit exit|sc-close|wm-close       File, Exit / WM_SYSCOMMAND SC_CLOSE / WM_CLOSE; velkin
//                                     must end with exit code 0
//
// Under Wine, menus, dialog fonts and dialog units can only be read inside
// the process that owns the window (across processes GetMenuItemCount gives
// -1, WM_GETFONT 0, MapDialogRect ERROR_INVALID_WINDOW_HANDLE), so those
// reads go through velkin_ui_probe.dll (see probe_hook.cpp): a WH_GETMESSAGE
// hook the driver installs in velkin's GUI thread for one command. The hook
// answers only its own registered message; the library stays loaded in
// velkin afterwards, idle.
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const DWORD WINDOW_TIMEOUT_MS = 30000;
const DWORD CHANGE_TIMEOUT_MS = 10000;
const DWORD POLL_MS = 20;

const UINT WM_SOCKET_EVENT = 0x6969;
const int IDM_SHOW_ABOUT = 104;
const int IDM_QUIT = 105;
const int ROUTE_INDENT = 5;
const int ROUTE_LINE_HEIGHT = 16;
const int APP_ICON = 107;
const int ABOUT_DIALOG = 103;
const int MESSAGE_BOX_ICON_ID = 0x440;  // stc1, the icon of a message box
const int STATIC_TEXT_ID = 0xFFFF;

// ---------------------------------------------------------------------------
// Reporting

int Failures;

std::string Format(const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126)
            out += Format("\\x%02x", c);
        else
            out += (char)c;
    }
    return out + "\"";
}

bool Report(const std::string &name, bool ok, const std::string &got, const std::string &expected,
            DWORD error)
{
    if (ok) {
        printf("ok   %s: %s\n", name.c_str(), got.c_str());
    } else {
        ++Failures;
        printf("FAIL %s: got %s, expected %s (GetLastError %lu)\n", name.c_str(), got.c_str(),
               expected.c_str(), error);
    }
    fflush(stdout);
    return ok;
}

bool CheckInt(const std::string &name, long long got, long long expected, DWORD error = 0)
{
    return Report(name, got == expected, Format("%lld", got), Format("%lld", expected), error);
}

bool CheckHex(const std::string &name, unsigned long long got, unsigned long long expected,
              DWORD error = 0)
{
    return Report(name, got == expected, Format("0x%llx", got), Format("0x%llx", expected), error);
}

bool CheckText(const std::string &name, const std::string &got, const std::string &expected,
               DWORD error = 0)
{
    return Report(name, got == expected, Quote(got), Quote(expected), error);
}

bool CheckTrue(const std::string &name, bool ok, const std::string &got,
               const std::string &expected, DWORD error = 0)
{
    return Report(name, ok, got, expected, error);
}

void Info(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    printf("info ");
    vprintf(format, args);
    printf("\n");
    va_end(args);
    fflush(stdout);
}

bool WaitFor(const std::function<bool()> &done, DWORD timeout)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (done())
            return true;
        if (GetTickCount() - start >= timeout)
            return false;
        Sleep(POLL_MS);
    }
}

// ---------------------------------------------------------------------------
// Windows of the program

std::string ClassOf(HWND window)
{
    char name[256] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string TextOf(HWND window)
{
    char text[1024] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

DWORD ProcessOf(HWND window)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

std::string ImageOf(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == NULL)
        return "";
    char path[MAX_PATH] = "";
    DWORD size = sizeof path;
    if (!QueryFullProcessImageNameA(process, 0, path, &size))
        path[0] = '\0';
    CloseHandle(process);
    return path;
}

bool IsVelkinImage(const std::string &path)
{
    const char name[] = "\\velkin.exe";
    size_t n = sizeof name - 1;
    if (path.size() < n)
        return false;
    return _stricmp(path.c_str() + path.size() - n, name) == 0;
}

HWND FindMain()
{
    return FindWindowA("VELKIN", NULL);
}

// Every top-level dialog (class #32770) of the process, visible or not.
std::vector<HWND> DialogsOf(DWORD pid)
{
    std::vector<HWND> found;
    for (HWND w = FindWindowExA(NULL, NULL, "#32770", NULL); w != NULL;
         w = FindWindowExA(NULL, w, "#32770", NULL)) {
        if (ProcessOf(w) == pid)
            found.push_back(w);
    }
    return found;
}

std::string Describe(const std::vector<HWND> &windows)
{
    std::string out = "[";
    for (size_t i = 0; i < windows.size(); ++i)
        out += (i ? ", " : "") + Quote(TextOf(windows[i]));
    return out + "]";
}

// A visible dialog with this caption, of any process (of `pid` unless 0).
HWND FindDialog(const char *caption, DWORD pid)
{
    for (HWND w = FindWindowExA(NULL, NULL, "#32770", caption); w != NULL;
         w = FindWindowExA(NULL, w, "#32770", caption)) {
        if (IsWindowVisible(w) && (pid == 0 || ProcessOf(w) == pid))
            return w;
    }
    return NULL;
}

std::vector<HWND> ChildrenOf(HWND window)
{
    std::vector<HWND> children;
    for (HWND c = GetWindow(window, GW_CHILD); c != NULL; c = GetWindow(c, GW_HWNDNEXT))
        children.push_back(c);
    return children;
}

bool Answers(HWND window, DWORD *error)
{
    DWORD_PTR result = 0;
    SetLastError(0);
    LRESULT sent = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    *error = GetLastError();
    return sent != 0;
}

// The main window, found (and waited for) with checks reported.
HWND RequireMain(DWORD timeout = WINDOW_TIMEOUT_MS)
{
    HWND main = NULL;
    WaitFor([&] { return (main = FindMain()) != NULL; }, timeout);
    DWORD error = GetLastError();
    CheckTrue("main window (class \"VELKIN\") found", main != NULL, Format("%p", (void *)main),
              "a window", error);
    if (main != NULL) {
        std::string image = ImageOf(ProcessOf(main));
        CheckTrue("main window belongs to velkin.exe", IsVelkinImage(image), Quote(image),
                  "...\\velkin.exe");
    }
    return main;
}

// ---------------------------------------------------------------------------
// The probe inside velkin (probe_hook.cpp)

class Probe {
public:
    ~Probe()
    {
        for (HHOOK hook : hooks_)
            UnhookWindowsHookEx(hook);
        if (block_ != NULL)
            UnmapViewOfFile(block_);
        if (mapping_ != NULL)
            CloseHandle(mapping_);
        if (done_ != NULL)
            CloseHandle(done_);
    }

    // The probe's answer for `window` (a window of velkin), "" on failure.
    std::string Ask(HWND window, const std::string &request)
    {
        if (!Ready())
            return "";
        DWORD thread = GetWindowThreadProcessId(window, NULL);
        bool hooked = false;
        for (DWORD t : threads_)
            hooked = hooked || t == thread;
        if (!hooked) {
            SetLastError(0);
            HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, proc_, dll_, thread);
            DWORD error = GetLastError();
            if (!CheckTrue("probe hook installed in velkin's thread", hook != NULL,
                           Format("%p", (void *)hook), "a hook", error))
                return "";
            hooks_.push_back(hook);
            threads_.push_back(thread);
        }
        memset(block_, 0, BLOCK_SIZE);
        memcpy(block_, request.c_str(), request.size() + 1);
        ResetEvent(done_);
        SetLastError(0);
        BOOL posted = PostMessageA(window, message_, GetCurrentProcessId(), 0);
        if (!posted) {
            CheckTrue("probe request posted", false, "FALSE", "TRUE", GetLastError());
            return "";
        }
        DWORD waited = WaitForSingleObject(done_, CHANGE_TIMEOUT_MS);
        if (!CheckTrue("probe answered " + Quote(request), waited == WAIT_OBJECT_0,
                       Format("wait result %lu", waited), "0 (signalled)", GetLastError()))
            return "";
        return std::string(block_ + REPLY_OFFSET);
    }

private:
    static const size_t BLOCK_SIZE = 65536;
    static const size_t REPLY_OFFSET = 4096;

    bool Ready()
    {
        if (block_ != NULL)
            return true;
        char path[MAX_PATH];
        DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
        char *slash = strrchr(path, '\\');
        if (length == 0 || slash == NULL)
            return CheckTrue("driver path", false, Quote(path), "a path", GetLastError());
        strcpy(slash + 1, "velkin_ui_probe.dll");
        SetLastError(0);
        dll_ = LoadLibraryA(path);
        if (!CheckTrue("probe library loaded", dll_ != NULL, Quote(path), "loaded",
                       GetLastError()))
            return false;
        proc_ = (HOOKPROC)(void *)GetProcAddress(dll_, "ProbeGetMsgProc");
        if (!CheckTrue("probe hook procedure", proc_ != NULL, proc_ ? "found" : "missing", "ProbeGetMsgProc",
                       GetLastError()))
            return false;
        std::string name = Format("velkin_ui_probe_%lu", GetCurrentProcessId());
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, BLOCK_SIZE,
                                      name.c_str());
        done_ = CreateEventA(NULL, TRUE, FALSE, (name + "_done").c_str());
        if (mapping_ != NULL)
            block_ = (char *)MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, BLOCK_SIZE);
        message_ = RegisterWindowMessageA("velkin_ui_probe");
        bool ready = block_ != NULL && done_ != NULL && message_ != 0;
        return CheckTrue("probe shared memory", ready, ready ? "mapped" : "missing", "mapped",
                         GetLastError());
    }

    HMODULE dll_ = NULL;
    HOOKPROC proc_ = NULL;
    HANDLE mapping_ = NULL;
    HANDLE done_ = NULL;
    char *block_ = NULL;
    UINT message_ = 0;
    std::vector<HHOOK> hooks_;
    std::vector<DWORD> threads_;
};

Probe TheProbe;

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// Pixels

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, top row first

    uint32_t at(int x, int y) const { return pixels[(size_t)y * width + x]; }
};

// A 32-bit top-down DIB section selected into a new memory DC.
struct Canvas {
    HDC dc = NULL;
    HBITMAP bitmap = NULL;
    HGDIOBJ old = NULL;
    uint32_t *bits = NULL;
    int width = 0, height = 0;

    bool Make(int w, int h)
    {
        width = w;
        height = h;
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc = CreateCompatibleDC(NULL);
        void *data = NULL;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &data, NULL, 0);
        if (dc == NULL || bitmap == NULL)
            return false;
        bits = (uint32_t *)data;
        old = SelectObject(dc, bitmap);
        return true;
    }

    Image Take() const
    {
        GdiFlush();
        Image image;
        image.width = width;
        image.height = height;
        image.pixels.assign(bits, bits + (size_t)width * height);
        for (uint32_t &p : image.pixels)
            p &= 0xFFFFFF;
        return image;
    }

    ~Canvas()
    {
        if (old != NULL)
            SelectObject(dc, old);
        if (bitmap != NULL)
            DeleteObject(bitmap);
        if (dc != NULL)
            DeleteDC(dc);
    }
};

// The client area as the screen shows it.
bool Capture(HWND window, Image *image, DWORD *error)
{
    RECT rect;
    GetClientRect(window, &rect);
    if (rect.right <= 0 || rect.bottom <= 0) {
        *error = GetLastError();
        return false;
    }
    Canvas canvas;
    if (!canvas.Make(rect.right, rect.bottom)) {
        *error = GetLastError();
        return false;
    }
    HDC source = GetDC(window);
    SetLastError(0);
    BOOL copied = BitBlt(canvas.dc, 0, 0, rect.right, rect.bottom, source, 0, 0, SRCCOPY);
    *error = GetLastError();
    ReleaseDC(window, source);
    if (!copied)
        return false;
    *image = canvas.Take();
    return true;
}

Image Crop(const Image &image, const RECT &rect)
{
    Image out;
    out.width = rect.right - rect.left;
    out.height = rect.bottom - rect.top;
    for (int y = rect.top; y < rect.bottom; ++y)
        for (int x = rect.left; x < rect.right; ++x)
            out.pixels.push_back(x >= 0 && y >= 0 && x < image.width && y < image.height
                                     ? image.at(x, y)
                                     : 0xFF000000u);
    return out;
}

// What the main window's client area should show: the lines drawn with
// DrawTextA in the font a window DC starts with, on COLOR_WINDOW.
Image RenderLines(HWND window, int width, int height, const std::vector<std::string> &lines)
{
    Canvas canvas;
    canvas.Make(width, height);
    HDC windowDc = GetDC(window);
    HGDIOBJ font = GetCurrentObject(windowDc, OBJ_FONT);
    ReleaseDC(window, windowDc);
    SelectObject(canvas.dc, font);
    RECT all = {0, 0, width, height};
    FillRect(canvas.dc, &all, GetSysColorBrush(COLOR_WINDOW));
    RECT rect = {ROUTE_INDENT, 0, width, height};
    for (const std::string &line : lines) {
        DrawTextA(canvas.dc, line.c_str(), (int)line.size(), &rect, 0);
        rect.top += ROUTE_LINE_HEIGHT;
    }
    return canvas.Take();
}

struct Difference {
    long count = 0;
    int x = -1, y = -1;
    uint32_t got = 0, expected = 0;
};

Difference Compare(const Image &got, const Image &expected)
{
    Difference d;
    if (got.width != expected.width || got.height != expected.height) {
        d.count = -1;
        return d;
    }
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if (got.at(x, y) != expected.at(x, y)) {
                if (d.count++ == 0) {
                    d.x = x;
                    d.y = y;
                    d.got = got.at(x, y);
                    d.expected = expected.at(x, y);
                }
            }
    return d;
}

std::string Describe(const Difference &d, const Image &got, const Image &expected)
{
    if (d.count < 0)
        return Format("size %dx%d against %dx%d", got.width, got.height, expected.width,
                      expected.height);
    if (d.count == 0)
        return Format("%dx%d, every pixel equal", got.width, got.height);
    return Format("%dx%d, %ld pixels differ, first at (%d,%d): 0x%06x where 0x%06x", got.width,
                  got.height, d.count, d.x, d.y, d.got, d.expected);
}

// Pixels that are not `background` in rows [top, bottom).
long InkIn(const Image &image, int top, int bottom, uint32_t background)
{
    long ink = 0;
    for (int y = top < 0 ? 0 : top; y < bottom && y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            ink += image.at(x, y) != background;
    return ink;
}

uint32_t SysColor(int index)
{
    COLORREF c = GetSysColor(index);
    return (uint32_t)(GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c));
}

// ---------------------------------------------------------------------------
// PNG: 8-bit RGB, zlib stream of stored deflate blocks.

uint32_t Crc32(const uint8_t *data, size_t length, uint32_t crc = 0)
{
    static uint32_t table[256];
    if (table[1] == 0)
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t Adler32(const std::vector<uint8_t> &data)
{
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back((uint8_t)(v >> 24));
    out.push_back((uint8_t)(v >> 16));
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

void Chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data)
{
    Put32(out, (uint32_t)data.size());
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Put32(out, Crc32(body.data(), body.size()));
}

bool SavePng(const std::string &path, const Image &image)
{
    std::vector<uint8_t> raw;
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);  // filter: none
        for (int x = 0; x < image.width; ++x) {
            uint32_t p = image.at(x, y);
            raw.push_back((uint8_t)(p >> 16));
            raw.push_back((uint8_t)(p >> 8));
            raw.push_back((uint8_t)p);
        }
    }
    std::vector<uint8_t> zlib = {0x78, 0x01};
    size_t at = 0;
    do {
        size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        bool last = at + n == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back((uint8_t)n);
        zlib.push_back((uint8_t)(n >> 8));
        zlib.push_back((uint8_t)~n);
        zlib.push_back((uint8_t)(~n >> 8));
        zlib.insert(zlib.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
    } while (at < raw.size());
    Put32(zlib, Adler32(raw));

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    Put32(header, (uint32_t)image.width);
    Put32(header, (uint32_t)image.height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", zlib);
    Chunk(png, "IEND", {});
    FILE *file = fopen(path.c_str(), "wb");
    if (file == NULL)
        return false;
    bool written = fwrite(png.data(), 1, png.size(), file) == png.size();
    return fclose(file) == 0 && written;
}

// Without a window manager the frame is nobody's: Wine's X window holds
// the client area only, so that is what the screenshot shows.
void Screenshot(HWND window, const std::string &path)
{
    if (path.empty())
        return;
    // Taken once two captures 50 ms apart agree: a box just shown may still
    // be on its way to the screen.
    Image image;
    DWORD error = 0;
    bool captured = false;
    WaitFor(
        [&] {
            captured = Capture(window, &image, &error);
            if (!captured)
                return false;
            Sleep(50);
            Image again;
            return Capture(window, &again, &error) && Compare(again, image).count == 0;
        },
        CHANGE_TIMEOUT_MS);
    bool saved = captured && SavePng(path, image);
    if (CheckTrue("screenshot saved", saved, Quote(path), "a PNG file", error))
        Info("png %d %d %s", image.width, image.height, path.c_str());
}

// ---------------------------------------------------------------------------
// Arguments

struct Args {
    std::vector<std::string> positional;
    std::string png;
    bool noMain = false;
    bool exit = false;
};

Args Parse(int argc, char **argv, int from)
{
    Args args;
    for (int i = from; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--png" && i + 1 < argc)
            args.png = argv[++i];
        else if (a == "--no-main")
            args.noMain = true;
        else if (a == "--exit")
            args.exit = true;
        else
            args.positional.push_back(a);
    }
    return args;
}

// ---------------------------------------------------------------------------
// Main window

const char EXPECTED_MENU[] =
    "menu present\n"
    "item 0 -1 &File\n"
    "item 0.0 105 E&xit\n"
    "item 1 -1 &Help\n"
    "item 1.0 104 &About ...\n";

void CheckMenu(HWND main)
{
    CheckText("menu bar (GetMenu, GetMenuStringA, GetMenuItemID, GetSubMenu in velkin)",
              TheProbe.Ask(main, "menu"), EXPECTED_MENU);
}

void CheckNoDialog(DWORD pid, const std::string &when)
{
    std::vector<HWND> dialogs = DialogsOf(pid);
    CheckTrue("no dialog " + when, dialogs.empty(), Describe(dialogs), "[]");
}

void CheckMainWindow(HWND main)
{
    CheckText("main window class", ClassOf(main), "VELKIN", GetLastError());
    CheckText("main window title", TextOf(main), "velkin", GetLastError());
    bool visible = WaitFor([&] { return IsWindowVisible(main) != FALSE; }, WINDOW_TIMEOUT_MS);
    CheckTrue("main window visible", visible, visible ? "visible" : "hidden", "visible");
    LONG style = GetWindowLongA(main, GWL_STYLE);
    CheckHex("main window style has WS_OVERLAPPEDWINDOW", (ULONG)style & WS_OVERLAPPEDWINDOW,
             WS_OVERLAPPEDWINDOW, GetLastError());
    CheckTrue("main window has no owner", GetWindow(main, GW_OWNER) == NULL,
              Format("%p", (void *)GetWindow(main, GW_OWNER)), "NULL");
    CheckMenu(main);
    DWORD error = 0;
    bool answers = Answers(main, &error);
    CheckTrue("main window answers WM_NULL", answers, answers ? "answered" : "no answer",
              "answered", error);
    Info("main-window %p x11 %lu", (void *)main,
         (unsigned long)(ULONG_PTR)GetPropA(main, "__wine_x11_whole_window"));
}

int CmdMainWindow(const Args &)
{
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    CheckMainWindow(main);
    CheckNoDialog(ProcessOf(main), "while the main window is up");
    return 0;
}

// ---------------------------------------------------------------------------
// The About box

struct ControlSpec {
    int id;
    const char *className;
    DWORD style;
    const char *text;  // NULL: an icon, resource APP_ICON
    short x, y, cx, cy;
};

const ControlSpec ABOUT_CONTROLS[] = {
    {2, "Static", WS_CHILD | WS_VISIBLE | SS_ICON, NULL, 14, 9, 16, 16},
    {STATIC_TEXT_ID, "Static", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | WS_GROUP,
     "velkin Version 1.0", 49, 10, 119, 8},
    {STATIC_TEXT_ID, "Static", WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP,
     "Art-Net universe router", 49, 20, 119, 8},
    {IDOK, "Button",
     WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, "OK", 195, 6, 30, 11},
};
const int ABOUT_CONTROL_COUNT = sizeof ABOUT_CONTROLS / sizeof ABOUT_CONTROLS[0];
const DWORD ABOUT_STYLE = DS_MODALFRAME | WS_CAPTION | WS_SYSMENU | DS_SETFONT;
// What the dialog manager itself adds to a dialog's style.
const DWORD ABOUT_STYLE_ADDED = WS_VISIBLE | WS_CLIPSIBLINGS | DS_3DLOOK;
const short ABOUT_X = 22, ABOUT_Y = 17, ABOUT_CX = 230, ABOUT_CY = 75;
const int ABOUT_FONT_POINTS = 8;
const char ABOUT_FONT[] = "System";

std::string DluText(const RECT &r, double baseX, double baseY)
{
    return Format("(%.1f,%.1f) %.1fx%.1f dialog units", r.left * 4 / baseX, r.top * 8 / baseY,
                  (r.right - r.left) * 4 / baseX, (r.bottom - r.top) * 8 / baseY);
}

std::string PixelText(const RECT &r)
{
    return Format("(%ld,%ld)-(%ld,%ld) px", r.left, r.top, r.right, r.bottom);
}

bool ParseRect(const std::string &line, RECT *r)
{
    return sscanf(line.c_str(), "rect %ld %ld %ld %ld", &r->left, &r->top, &r->right,
                  &r->bottom) == 4;
}

// The dialog template as stored in velkin.exe (RT_DIALOG 103), field by field.
void CheckAboutTemplate(const std::string &image)
{
    HMODULE module = LoadLibraryExA(image.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (!CheckTrue("velkin.exe loaded as data", module != NULL, Quote(image), "loaded",
                   GetLastError()))
        return;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(ABOUT_DIALOG), (LPCSTR)RT_DIALOG);
    HGLOBAL loaded = found ? LoadResource(module, found) : NULL;
    const WORD *w = loaded ? (const WORD *)LockResource(loaded) : NULL;
    if (!CheckTrue("dialog resource 103 present", w != NULL, w ? "present" : "missing", "present",
                   GetLastError())) {
        FreeLibrary(module);
        return;
    }
    auto dword = [&](const WORD *p) { return (DWORD)p[0] | (DWORD)p[1] << 16; };
    auto skipString = [&](const WORD *p, std::string *text) {
        text->clear();
        if (*p == 0xFFFF) {
            *text = p[1] == 0x80 ? "BUTTON" : p[1] == 0x82 ? "STATIC" : Format("#%u", p[1]);
            return p + 2;
        }
        while (*p) {
            *text += (char)*p;
            ++p;
        }
        return p + 1;
    };
    auto align = [&](const WORD *p) {
        return (const WORD *)(((ULONG_PTR)p + 3) & ~(ULONG_PTR)3);
    };
    const WORD *p = w;
    std::string got, expected, text;
    DWORD style = dword(p);
    got += Format("style 0x%08lx exstyle 0x%08lx items %u at (%d,%d) %dx%d", style, dword(p + 2),
                  p[4], (short)p[5], (short)p[6], (short)p[7], (short)p[8]);
    expected += Format("style 0x%08lx exstyle 0x%08lx items %u at (%d,%d) %dx%d",
                       ABOUT_STYLE, 0ul, ABOUT_CONTROL_COUNT, ABOUT_X, ABOUT_Y,
                       ABOUT_CX, ABOUT_CY);
    int count = p[4];
    p += 9;
    p = skipString(p, &text);
    got += " menu " + text;
    p = skipString(p, &text);
    got += " class " + text;
    p = skipString(p, &text);
    got += " caption " + Quote(text);
    expected += " menu  class  caption \"About\"";
    if (style & DS_SETFONT) {
        got += Format(" font %u", *p++);
        p = skipString(p, &text);
        got += " " + text;
    }
    expected += Format(" font %d %s", ABOUT_FONT_POINTS, ABOUT_FONT);
    for (int i = 0; i < count && i < 16; ++i) {
        p = align(p);
        got += Format("\n  style 0x%08lx exstyle 0x%08lx at (%d,%d) %dx%d id 0x%04x", dword(p),
                      dword(p + 2), (short)p[4], (short)p[5], (short)p[6], (short)p[7], p[8]);
        p += 9;
        p = skipString(p, &text);
        CharUpperA(&text[0]);
        got += " class " + text;
        p = skipString(p, &text);
        got += " text " + Quote(text);
        WORD extra = *p++;
        p = (const WORD *)((const BYTE *)p + extra);
        got += Format(" extra %u", extra);
    }
    for (const ControlSpec &c : ABOUT_CONTROLS) {
        expected += Format("\n  style 0x%08lx exstyle 0x%08lx at (%d,%d) %dx%d id 0x%04x", c.style,
                           0ul, c.x, c.y, c.cx, c.cy, c.id & 0xFFFF);
        std::string upper = c.className;
        CharUpperA(&upper[0]);
        expected += " class " + upper;
        expected += " text " + Quote(c.text ? c.text : Format("#%d", APP_ICON));
        expected += " extra 0";
    }
    CheckText("About dialog template in velkin.exe", got, expected);
    FreeLibrary(module);
}

// The icon as velkin.exe holds it, drawn on the dialog background.
Image RenderIcon(const std::string &image, int width, int height)
{
    Canvas canvas;
    canvas.Make(width, height);
    RECT all = {0, 0, width, height};
    FillRect(canvas.dc, &all, GetSysColorBrush(COLOR_3DFACE));
    HMODULE module = LoadLibraryExA(image.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    HICON icon = module ? (HICON)LoadImageA(module, MAKEINTRESOURCEA(APP_ICON), IMAGE_ICON,
                                            width, height, 0)
                        : NULL;
    if (icon != NULL) {
        DrawIconEx(canvas.dc, 0, 0, icon, width, height, 0, NULL, DI_NORMAL);
        DestroyIcon(icon);
    }
    if (module != NULL)
        FreeLibrary(module);
    return canvas.Take();
}

void CheckAbout(HWND dialog, HWND main, const std::string &png)
{
    DWORD pid = ProcessOf(main);
    CheckText("About box class", ClassOf(dialog), "#32770", GetLastError());
    CheckText("About box caption", TextOf(dialog), "About", GetLastError());
    CheckHex("About box owner is the main window", (ULONG_PTR)GetWindow(dialog, GW_OWNER),
             (ULONG_PTR)main, GetLastError());
    std::vector<HWND> dialogs = DialogsOf(pid);
    CheckTrue("exactly one dialog of velkin", dialogs.size() == 1 && dialogs[0] == dialog,
              Describe(dialogs), "[\"About\"]");

    DWORD style = (DWORD)GetWindowLongA(dialog, GWL_STYLE);
    CheckHex("About box style: DS_MODALFRAME|WS_CAPTION|WS_SYSMENU|DS_SETFONT all set",
             style & ABOUT_STYLE, ABOUT_STYLE, GetLastError());
    CheckHex(Format("About box style 0x%08lx: no other bits than WS_VISIBLE|WS_CLIPSIBLINGS|"
                    "DS_3DLOOK (added by the dialog manager)",
                    style),
             style & ~(ABOUT_STYLE | ABOUT_STYLE_ADDED), 0);
    CheckHex("About box visible", style & WS_VISIBLE, WS_VISIBLE);
    DWORD exStyle = (DWORD)GetWindowLongA(dialog, GWL_EXSTYLE);
    CheckHex(Format("About box extended style 0x%08lx has WS_EX_DLGMODALFRAME", exStyle),
             exStyle & WS_EX_DLGMODALFRAME, WS_EX_DLGMODALFRAME);

    // Font (WM_GETFONT and GetObjectA inside velkin).
    std::vector<std::string> fonts = Lines(TheProbe.Ask(dialog, "font"));
    int dpi = 0;
    for (const std::string &line : fonts)
        sscanf(line.c_str(), "dpi %d", &dpi);
    long height = -MulDiv(ABOUT_FONT_POINTS, dpi, 72);
    std::string wanted = Format(" %s %ld ", ABOUT_FONT, height);
    std::string selfFont = fonts.empty() ? "" : fonts[0];
    CheckTrue(Format("About box font (WM_GETFONT, GetObject; %d point at %d dpi)",
                     ABOUT_FONT_POINTS, dpi),
              selfFont.rfind("font self" + wanted, 0) == 0, Quote(selfFont),
              Quote("font self" + wanted + "..."));
    for (size_t i = 2; i < fonts.size() && i < 4; ++i)  // the two texts, then OK
        CheckTrue(Format("control %zu font", i - 1), fonts[i].find(wanted) != std::string::npos,
                  Quote(fonts[i]), Quote("font ID" + wanted + "..."));
    if (fonts.size() > 4)
        CheckTrue("OK button font", fonts[4].find(wanted) != std::string::npos, Quote(fonts[4]),
                  Quote("font 1" + wanted + "..."));

    // Dialog units: MapDialogRect inside velkin of the base units (4, 8) and
    // of every expected place, x, y, cx, cy converted one by one as the
    // dialog manager converts them, then made a rectangle.
    std::string request = "map 0 0 4 8";
    request += Format(";%d %d %d %d", ABOUT_X, ABOUT_Y, ABOUT_CX, ABOUT_CY);
    for (const ControlSpec &c : ABOUT_CONTROLS)
        request += Format(";%d %d %d %d", c.x, c.y, c.cx, c.cy);
    std::vector<std::string> mapped = Lines(TheProbe.Ask(dialog, request));
    std::vector<RECT> rects;
    for (const std::string &line : mapped) {
        RECT r;
        if (ParseRect(line, &r)) {
            r.right += r.left;
            r.bottom += r.top;
            rects.push_back(r);
        }
    }
    if (!CheckInt("MapDialogRect answers", (long long)rects.size(), 2 + ABOUT_CONTROL_COUNT))
        return;
    double baseX = rects[0].right, baseY = rects[0].bottom;
    Info("dialog base units %ldx%ld", rects[0].right, rects[0].bottom);

    POINT mainOrigin = {0, 0}, dialogOrigin = {0, 0};
    ClientToScreen(main, &mainOrigin);
    ClientToScreen(dialog, &dialogOrigin);
    RECT client;
    GetClientRect(dialog, &client);
    RECT gotPlace = {dialogOrigin.x - mainOrigin.x, dialogOrigin.y - mainOrigin.y,
                     dialogOrigin.x - mainOrigin.x + client.right,
                     dialogOrigin.y - mainOrigin.y + client.bottom};
    RECT wantPlace = rects[1];
    CheckTrue("About box client area relative to the main window's client area "
              "(22,17) 230x75 dialog units",
              EqualRect(&gotPlace, &wantPlace) != FALSE,
              PixelText(gotPlace) + " = " + DluText(gotPlace, baseX, baseY),
              PixelText(wantPlace));
    RECT window;
    GetWindowRect(dialog, &window);
    RECT frame = client;
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    CheckTrue("About box window size fits its client area and frame",
              window.right - window.left == frame.right - frame.left &&
                  window.bottom - window.top == frame.bottom - frame.top,
              Format("%ldx%ld", window.right - window.left, window.bottom - window.top),
              Format("%ldx%ld", frame.right - frame.left, frame.bottom - frame.top));

    // Controls, in z order (the template's order).
    std::vector<HWND> controls = ChildrenOf(dialog);
    std::string got, expected;
    for (HWND c : controls)
        got += Format("%s%d %s", got.empty() ? "" : ", ", GetDlgCtrlID(c), ClassOf(c).c_str());
    for (const ControlSpec &c : ABOUT_CONTROLS)
        expected += Format("%s%d %s", expected.empty() ? "" : ", ", c.id, c.className);
    CheckText("About box controls in order (id class)", got, expected);

    std::string image = ImageOf(pid);
    Image shot;
    DWORD error = 0;
    bool captured = Capture(dialog, &shot, &error);
    CheckTrue("About box client area captured", captured, captured ? "captured" : "failed",
              "captured", error);
    for (int i = 0; i < ABOUT_CONTROL_COUNT && i < (int)controls.size(); ++i) {
        const ControlSpec &item = ABOUT_CONTROLS[i];
        HWND c = controls[i];
        std::string name = Format("control %d (%s)", i,
                                  item.text ? Quote(item.text).c_str() : "icon");
        CheckHex(name + " id", (unsigned)GetDlgCtrlID(c), (unsigned)item.id, GetLastError());
        CheckText(name + " class", ClassOf(c), item.className, GetLastError());
        CheckHex(name + " style", (DWORD)GetWindowLongA(c, GWL_STYLE), item.style,
                 GetLastError());
        RECT r;
        GetWindowRect(c, &r);
        MapWindowPoints(NULL, dialog, (POINT *)&r, 2);
        RECT want = rects[2 + i];
        if (item.text != NULL) {
            CheckText(name + " text", TextOf(c), item.text, GetLastError());
            CheckTrue(name + Format(" rectangle (%d,%d) %dx%d dialog units", item.x, item.y,
                                    item.cx, item.cy),
                      EqualRect(&r, &want) != FALSE, PixelText(r) + " = " + DluText(r, baseX, baseY),
                      PixelText(want));
            continue;
        }
        // The icon: an SS_ICON static sizes itself to its icon, so the
        // template's 16x16 (checked in the template above) gives the place
        // and the icon gives the size.
        std::vector<std::string> icon = Lines(TheProbe.Ask(dialog, Format("icon %d app %d",
                                                                             item.id, APP_ICON)));
        int shown = 0, same = 0, width = 0, height = 0;
        if (!icon.empty())
            sscanf(icon[0].c_str(), "icon %d %d %d %d", &shown, &same, &width, &height);
        CheckTrue(name + " shows velkin's icon (STM_GETICON = LoadIcon(velkin, 107))",
                  shown == 1 && same == 1, icon.empty() ? "no answer" : Quote(icon[0]),
                  "\"icon 1 1 W H\"");
        CheckTrue(name + Format(" place (%d,%d) dialog units", item.x, item.y),
                  r.left == want.left && r.top == want.top,
                  PixelText(r) + " = " + DluText(r, baseX, baseY), PixelText(want));
        CheckTrue(name + " size is the icon's size",
                  r.right - r.left == width && r.bottom - r.top == height && width > 0,
                  Format("%ldx%ld px", r.right - r.left, r.bottom - r.top),
                  Format("%dx%d px", width, height));
        if (captured && width > 0) {
            // Polled: the box may not be on the screen in full yet.
            Image want = RenderIcon(image, width, height);
            Image got;
            Difference d;
            WaitFor(
                [&] {
                    got = Crop(shot, r);
                    d = Compare(got, want);
                    return d.count == 0 || !Capture(dialog, &shot, &error);
                },
                CHANGE_TIMEOUT_MS);
            CheckTrue(name + " pixels against icon 107 of velkin.exe drawn on COLOR_3DFACE",
                      d.count == 0, Describe(d, got, want), "every pixel equal");
            long ink = InkIn(want, 0, want.height, SysColor(COLOR_3DFACE));
            CheckTrue("reference icon is not blank", ink > 0, Format("%ld pixels", ink),
                      "some pixels");
        }
    }
    if (controls.size() == (size_t)ABOUT_CONTROL_COUNT) {
        RECT ok;
        GetWindowRect(controls[ABOUT_CONTROL_COUNT - 1], &ok);
        Info("ok-button-center %ld %ld", (ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2);
    }
    CheckAboutTemplate(image);
    Screenshot(dialog, png);
}

HWND WaitForAbout(DWORD pid)
{
    HWND dialog = NULL;
    WaitFor([&] { return (dialog = FindDialog("About", pid)) != NULL; }, WINDOW_TIMEOUT_MS);
    CheckTrue("About box (#32770 \"About\") appears", dialog != NULL,
              Format("%p", (void *)dialog), "a window", GetLastError());
    return dialog;
}

int CmdAboutOpen(const Args &args)
{
    if (args.positional.size() != 1)
        return 2;
    const std::string &how = args.positional[0];
    if (how != "menu" && how != "wait")
        return 2;
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    DWORD pid = ProcessOf(main);
    if (how == "menu") {
        CheckNoDialog(pid, "before Help, About ...");
        SetLastError(0);
        BOOL posted = PostMessageA(main, WM_COMMAND, MAKEWPARAM(IDM_SHOW_ABOUT, 0), 0);
        CheckTrue("WM_COMMAND 104 posted", posted != FALSE, posted ? "TRUE" : "FALSE", "TRUE",
                  GetLastError());
    }
    HWND dialog = WaitForAbout(pid);
    if (dialog == NULL)
        return 1;
    Info("about %p x11 %lu", (void *)dialog,
         (unsigned long)(ULONG_PTR)GetPropA(dialog, "__wine_x11_whole_window"));
    CheckAbout(dialog, main, args.png);
    return 0;
}

int CmdAboutClose(const Args &args)
{
    if (args.positional.size() != 1)
        return 2;
    const std::string &how = args.positional[0];
    if (how != "bm-click" && how != "sc-close" && how != "wait")
        return 2;
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    DWORD pid = ProcessOf(main);
    HWND dialog = FindDialog("About", pid);
    if (how != "wait" &&
        !CheckTrue("About box open", dialog != NULL, Format("%p", (void *)dialog), "a window"))
        return 1;
    if (how == "bm-click") {
        HWND ok = GetDlgItem(dialog, IDOK);
        SetLastError(0);
        BOOL posted = PostMessageA(ok, BM_CLICK, 0, 0);
        CheckTrue("BM_CLICK posted to OK", ok != NULL && posted, Format("%p", (void *)ok),
                  "the OK button", GetLastError());
    } else if (how == "sc-close") {
        SetLastError(0);
        BOOL posted = PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        CheckTrue("WM_SYSCOMMAND SC_CLOSE posted", posted != FALSE, posted ? "TRUE" : "FALSE",
                  "TRUE", GetLastError());
    }
    bool gone = WaitFor([&] { return FindDialog("About", pid) == NULL && DialogsOf(pid).empty(); },
                        CHANGE_TIMEOUT_MS);
    CheckTrue("About box ended", gone, Describe(DialogsOf(pid)), "[]");
    if (dialog != NULL)
        CheckTrue("About box window destroyed", !IsWindow(dialog),
                  IsWindow(dialog) ? "still a window" : "destroyed",
                  "destroyed");
    CheckTrue("main window still there", IsWindow(main) && IsWindowVisible(main),
              IsWindow(main) ? (IsWindowVisible(main) ? "present and visible" : "hidden") : "gone",
              "present and visible");
    CheckMenu(main);
    DWORD error = 0;
    bool answers = Answers(main, &error);
    CheckTrue("main window answers WM_NULL", answers, answers ? "answered" : "no answer",
              "answered", error);
    return 0;
}

// ---------------------------------------------------------------------------
// The route list

// Captures until the client area equals the lines drawn here, or the
// timeout passes; reports the last comparison.
void CheckRoutes(HWND main, const std::vector<std::string> &lines, const std::string &name)
{
    Image got, want;
    Difference d;
    DWORD error = 0;
    bool captured = false;
    WaitFor(
        [&] {
            captured = Capture(main, &got, &error);
            if (!captured)
                return false;
            want = RenderLines(main, got.width, got.height, lines);
            d = Compare(got, want);
            return d.count == 0;
        },
        CHANGE_TIMEOUT_MS);
    if (!CheckTrue(name + " client area captured", captured, captured ? "captured" : "failed",
                   "captured", error))
        return;
    std::string expected;
    for (const std::string &line : lines)
        expected += (expected.empty() ? "" : " / ") + Quote(line);
    CheckTrue(name + " client area against DrawTextA of " +
                  (lines.empty() ? std::string("nothing") : expected) + " at x=5, 16 px apart",
              d.count == 0, Describe(d, got, want), "every pixel equal");
    // The reference itself: ink in each line's band, nothing below.
    uint32_t window = SysColor(COLOR_WINDOW);
    for (size_t i = 0; i < lines.size(); ++i) {
        int top = (int)i * ROUTE_LINE_HEIGHT;
        long ink = InkIn(want, top, top + ROUTE_LINE_HEIGHT, window);
        CheckTrue(Format("reference line %zu drawn in rows %d-%d", i, top,
                         top + ROUTE_LINE_HEIGHT - 1),
                  ink > 0, Format("%ld pixels", ink), "some pixels");
    }
    int below = (int)lines.size() * ROUTE_LINE_HEIGHT;
    long rest = InkIn(got, below, got.height, window);
    CheckTrue(Format("client area below row %d all COLOR_WINDOW (0x%06x)", below, window),
              rest == 0, Format("%ld other pixels", rest), "0 other pixels");
}

int CmdRoutes(const Args &args)
{
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    WaitFor([&] { return IsWindowVisible(main) != FALSE; }, WINDOW_TIMEOUT_MS);
    CheckRoutes(main, args.positional, "route list:");
    Screenshot(main, args.png);
    return 0;
}

int CmdResize(const Args &args)
{
    if (args.positional.size() < 2)
        return 2;
    int width = atoi(args.positional[0].c_str());
    int height = atoi(args.positional[1].c_str());
    std::vector<std::string> lines(args.positional.begin() + 2, args.positional.end());
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    RECT before;
    GetClientRect(main, &before);
    SetLastError(0);
    BOOL moved = SetWindowPos(main, NULL, 0, 0, width, height,
                              SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    CheckTrue(Format("SetWindowPos to %dx%d", width, height), moved != FALSE,
              moved ? "TRUE" : "FALSE", "TRUE", GetLastError());
    RECT rect;
    bool sized = WaitFor(
        [&] {
            GetWindowRect(main, &rect);
            return rect.right - rect.left == width && rect.bottom - rect.top == height;
        },
        CHANGE_TIMEOUT_MS);
    CheckTrue("window size", sized, Format("%ldx%ld", rect.right - rect.left, rect.bottom - rect.top),
              Format("%dx%d", width, height));
    RECT after;
    GetClientRect(main, &after);
    CheckTrue("client size changed", !EqualRect(&before, &after),
              Format("%ldx%ld (was %ldx%ld)", after.right, after.bottom, before.right,
                     before.bottom),
              "another size");
    CheckRoutes(main, lines, Format("after resize to %dx%d:", width, height));
    Screenshot(main, args.png);
    return 0;
}

int CmdUnknownCommand(const Args &args)
{
    if (args.positional.size() != 1)
        return 2;
    int id = atoi(args.positional[0].c_str());
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    DWORD pid = ProcessOf(main);
    Image before, after;
    DWORD error = 0;
    bool captured = Capture(main, &before, &error);
    CheckTrue("client area captured before", captured, captured ? "captured" : "failed",
              "captured", error);
    std::string title = TextOf(main);
    RECT windowBefore;
    GetWindowRect(main, &windowBefore);
    SetLastError(0);
    BOOL posted = PostMessageA(main, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    CheckTrue(Format("WM_COMMAND %d posted", id), posted != FALSE, posted ? "TRUE" : "FALSE",
              "TRUE", GetLastError());
    // The probe's request is posted after the command, so its answer comes
    // after velkin has dispatched the command.
    CheckMenu(main);
    CheckNoDialog(pid, Format("after WM_COMMAND %d", id));
    CheckTrue("main window still there", IsWindow(main) && IsWindowVisible(main),
              IsWindow(main) ? (IsWindowVisible(main) ? "present and visible" : "hidden") : "gone",
              "present and visible");
    CheckText("title unchanged", TextOf(main), title);
    RECT windowAfter;
    GetWindowRect(main, &windowAfter);
    CheckTrue("window rectangle unchanged", EqualRect(&windowBefore, &windowAfter) != FALSE,
              PixelText(windowAfter), PixelText(windowBefore));
    captured = captured && Capture(main, &after, &error);
    if (captured) {
        Difference d = Compare(after, before);
        CheckTrue("client area unchanged", d.count == 0, Describe(d, after, before),
                  "every pixel equal");
    }
    bool answers = Answers(main, &error);
    CheckTrue("main window answers WM_NULL", answers, answers ? "answered" : "no answer",
              "answered", error);
    return 0;
}

// ---------------------------------------------------------------------------
// Socket notifications, message boxes, the end

int CmdPostSocketEvent(const Args &args)
{
    if (args.positional.size() != 3)
        return 2;
    int count = atoi(args.positional[0].c_str());
    int event = atoi(args.positional[1].c_str());
    int error = atoi(args.positional[2].c_str());
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    for (int i = 0; i < count; ++i) {
        SetLastError(0);
        BOOL posted = PostMessageA(main, WM_SOCKET_EVENT, 0, MAKELONG(event, error));
        CheckTrue(Format("0x6969 with MAKELONG(%d, %d) posted (%d of %d)", event, error, i + 1,
                         count),
                  posted != FALSE, posted ? "TRUE" : "FALSE", "TRUE", GetLastError());
    }
    return 0;
}

// Stays false once a "VELKIN" window has been seen.
struct NoMainWatch {
    bool active = false;
    HWND seen = NULL;
    void Look()
    {
        if (active && seen == NULL)
            seen = FindMain();
    }
    void Report(const std::string &when)
    {
        if (active)
            CheckTrue("no \"VELKIN\" window " + when, seen == NULL, Format("%p", (void *)seen),
                      "none ever");
    }
};

int CmdMessageBox(const Args &args)
{
    if (args.positional.size() != 4)
        return 2;
    const std::string &caption = args.positional[0];
    const std::string &text = args.positional[1];
    bool owned = args.positional[2] == "main";
    bool icon = args.positional[3] == "icon";
    NoMainWatch watch;
    watch.active = args.noMain;
    HWND box = NULL;
    WaitFor(
        [&] {
            watch.Look();
            return (box = FindDialog(caption.c_str(), 0)) != NULL;
        },
        WINDOW_TIMEOUT_MS);
    if (!CheckTrue("message box " + Quote(caption) + " appears", box != NULL,
                   Format("%p", (void *)box), "a window", GetLastError()))
        return 1;
    DWORD pid = ProcessOf(box);
    std::string image = ImageOf(pid);
    CheckTrue("message box belongs to velkin.exe", IsVelkinImage(image), Quote(image),
              "...\\velkin.exe");
    HWND textControl = GetDlgItem(box, STATIC_TEXT_ID);
    CheckText("message box text", TextOf(textControl), text, GetLastError());
    HWND main = FindMain();
    watch.Look();
    HWND owner = GetWindow(box, GW_OWNER);
    if (owned) {
        CheckTrue("message box owner is the main window", main != NULL && owner == main,
                  Format("%p (main window %p)", (void *)owner, (void *)main), "the main window");
    } else {
        CheckTrue("message box has no owner", owner == NULL, Format("%p", (void *)owner),
                  "NULL");
    }
    std::string buttons;
    for (HWND c : ChildrenOf(box))
        if (ClassOf(c) == "Button" && IsWindowVisible(c))
            buttons += Format("%s%d %s", buttons.empty() ? "" : ", ", GetDlgCtrlID(c),
                              Quote(TextOf(c)).c_str());
    CheckText("message box buttons (MB_OK)", buttons, "1 \"OK\"");
    // The probe's answer also means velkin has dispatched whatever was
    // posted to it before (a second socket notification, for one).
    std::vector<std::string> answer = Lines(TheProbe.Ask(
        box, Format("icon %d sys %d", MESSAGE_BOX_ICON_ID, (int)(ULONG_PTR)IDI_HAND)));
    int shown = 0, same = 0, width = 0, height = 0;
    if (!answer.empty())
        sscanf(answer[0].c_str(), "icon %d %d %d %d", &shown, &same, &width, &height);
    HWND iconControl = GetDlgItem(box, MESSAGE_BOX_ICON_ID);
    bool iconVisible = iconControl != NULL && IsWindowVisible(iconControl);
    if (icon) {
        CheckTrue("message box shows the error icon (MB_ICONERROR: IDI_HAND)",
                  shown == 1 && same == 1 && iconVisible,
                  Quote(answer.empty() ? "" : answer[0]) + (iconVisible ? " visible" : " hidden"),
                  "\"icon 1 1 W H\" visible");
    } else {
        CheckTrue("message box shows no icon", !(shown == 1 && iconVisible),
                  Quote(answer.empty() ? "" : answer[0]) + (iconVisible ? " visible" : " hidden"),
                  "no icon shown");
    }
    std::vector<HWND> dialogs = DialogsOf(pid);
    CheckTrue("exactly one dialog of velkin", dialogs.size() == 1 && dialogs[0] == box,
              Describe(dialogs), "[" + Quote(caption) + "]");
    watch.Report("while the box is up");
    Screenshot(box, args.png);
    return 0;
}

// Waits until the process ends; reports its exit code and any window that
// appears meanwhile.
void WaitForExit(HANDLE process, DWORD pid, NoMainWatch *watch, HWND main)
{
    std::vector<HWND> extra;
    DWORD waited = WAIT_TIMEOUT;
    WaitFor(
        [&] {
            watch->Look();
            if (extra.empty())
                extra = DialogsOf(pid);
            waited = WaitForSingleObject(process, 0);
            return waited == WAIT_OBJECT_0;
        },
        WINDOW_TIMEOUT_MS);
    CheckTrue("velkin ended", waited == WAIT_OBJECT_0, Format("wait result %lu", waited),
              "0 (ended)", GetLastError());
    CheckTrue("no dialog appeared before the end", extra.empty(), Describe(extra), "[]");
    if (main != NULL)
        CheckTrue("main window gone", !IsWindow(main),
                  IsWindow(main) ? "still a window" : "destroyed", "destroyed");
    watch->Report("until the end");
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    CheckInt("velkin exit code", code, 0, GetLastError());
}

HANDLE OpenForExit(DWORD pid)
{
    SetLastError(0);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    CheckTrue("velkin process opened", process != NULL, Format("%p", process), "a handle",
              GetLastError());
    return process;
}

int CmdCloseBox(const Args &args)
{
    if (args.positional.size() != 1)
        return 2;
    const std::string &caption = args.positional[0];
    NoMainWatch watch;
    watch.active = args.noMain;
    HWND box = FindDialog(caption.c_str(), 0);
    if (!CheckTrue("message box " + Quote(caption) + " open", box != NULL,
                   Format("%p", (void *)box), "a window"))
        return 1;
    DWORD pid = ProcessOf(box);
    HWND main = FindMain();
    watch.Look();
    HANDLE process = args.exit ? OpenForExit(pid) : NULL;
    HWND ok = GetDlgItem(box, IDOK);
    SetLastError(0);
    BOOL posted = PostMessageA(ok, BM_CLICK, 0, 0);
    CheckTrue("BM_CLICK posted to OK", ok != NULL && posted, Format("%p", (void *)ok),
              "the OK button", GetLastError());
    bool gone = WaitFor(
        [&] {
            watch.Look();
            return !IsWindow(box);
        },
        CHANGE_TIMEOUT_MS);
    CheckTrue("message box ended", gone, gone ? "destroyed" : "still a window", "destroyed");
    if (args.exit) {
        if (process != NULL) {
            WaitForExit(process, pid, &watch, main);
            CloseHandle(process);
        }
    } else {
        watch.Report("after the box");
    }
    return 0;
}

int CmdQuit(const Args &args)
{
    if (args.positional.size() != 1)
        return 2;
    const std::string &how = args.positional[0];
    UINT message;
    WPARAM wParam;
    if (how == "exit") {
        message = WM_COMMAND;
        wParam = MAKEWPARAM(IDM_QUIT, 0);
    } else if (how == "sc-close") {
        message = WM_SYSCOMMAND;
        wParam = SC_CLOSE;
    } else if (how == "wm-close") {
        message = WM_CLOSE;
        wParam = 0;
    } else {
        return 2;
    }
    HWND main = RequireMain();
    if (main == NULL)
        return 1;
    DWORD pid = ProcessOf(main);
    HANDLE process = OpenForExit(pid);
    if (process == NULL)
        return 1;
    SetLastError(0);
    BOOL posted = PostMessageA(main, message, wParam, 0);
    CheckTrue(Format("message 0x%x (wParam 0x%llx) posted", message, (unsigned long long)wParam),
              posted != FALSE, posted ? "TRUE" : "FALSE", "TRUE", GetLastError());
    NoMainWatch watch;
    WaitForExit(process, pid, &watch, main);
    CloseHandle(process);
    return 0;
}

struct Command {
    const char *name;
    int (*run)(const Args &);
};

const Command COMMANDS[] = {
    {"main-window", CmdMainWindow},
    {"about-open", CmdAboutOpen},
    {"about-close", CmdAboutClose},
    {"routes", CmdRoutes},
    {"resize", CmdResize},
    {"unknown-command", CmdUnknownCommand},
    {"post-socket-event", CmdPostSocketEvent},
    {"message-box", CmdMessageBox},
    {"close-box", CmdCloseBox},
    {"quit", CmdQuit},
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2) {
        for (const Command &c : COMMANDS) {
            if (strcmp(argv[1], c.name) == 0) {
                int status = c.run(Parse(argc, argv, 2));
                if (status == 2)
                    break;
                printf("%s: %d failure(s)\n", argv[1], Failures);
                return Failures != 0 || status != 0 ? 1 : 0;
            }
        }
    }
    fprintf(stderr, "usage: velkin_ui_driver COMMAND [ARGS...]; see driver.cpp\n");
    return 2;
}
