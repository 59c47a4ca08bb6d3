// velkin_window_tool.exe: what a test of the shipped velkin.exe needs to see
// from the Windows side, under the same Wine prefix (post_message.exe, in
// tests/harness, is the one that posts to its windows).
//
//   windows
//       One line per top-level window of every velkin.exe process, visible or
//       not, tab-separated: handle, pid, class, title, owner handle (0: none),
//       visible (0/1), the text of its static 0xFFFF (a message box's text),
//       its visible buttons ("1 OK"), its client area on the screen
//       (x y width height), and the screen point at the centre of its OK
//       button ("-" without one), and the place on the screen of its visible
//       message-box icon (control 0x440 holding an icon: x y width height,
//       "-" without one).
//   icon FILE WIDTH HEIGHT
//       Writes FILE (a binary PPM) with the system's error icon (IDI_HAND, as
//       MB_ICONERROR shows it) drawn at that size on COLOR_3DFACE.
//   lines FILE WIDTH HEIGHT [LINE...]
//       Writes FILE (a binary PPM) with the lines as the route list must show
//       them: DrawTextA at x = 5, one every 16 pixels from the top, on
//       COLOR_WINDOW, in the font a DC starts with.
//   resources EXE
//       Loads EXE as a data file and prints its menu 109, its accelerators
//       109 and its dialog 103 as made from the template in this process
//       (Wine reads neither menus nor dialog units across processes).
//   watch SECONDS
//       Waits (up to 30 s) for velkin's main window, prints
//       "main HANDLE PID TID CXVSCROLL CYVSCROLL", then, every few
//       milliseconds for up to SECONDS, reads the state of the window's
//       thread that the wineserver keeps (GetGUIThreadInfo: menu mode, move
//       or size, capture, active and focus window), the window's rectangle
//       and its client area on the screen, and the visible popup menus
//       (class #32768) of velkin.exe; at the start and at each change, one
//       flushed line: "MS FLAGS CAPTURE MENUOWNER MOVESIZE ACTIVE FOCUS
//       L T R B CX CY CW CH POPUPS", MS the tool's monotonic clock in
//       milliseconds. "gone MS" once the window is no more.
//
// Exit code: 0 done, 1 failed, 2 usage.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "window_text.h"

namespace {

const int MAIN_MENU = 109;
const int ABOUT_DIALOG = 103;

std::string TextOf(HWND window)
{
    char text[512] = "";
    if (window != NULL)
        GetWindowTextA(window, text, sizeof text);
    // One line per window: a text's line breaks are shown as \n.
    std::string out;
    for (const char *c = text; *c; ++c)
        out += *c == '\n' ? "\\n" : *c == '\t' ? " " : std::string(1, *c);
    return out;
}

bool IsVelkin(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == NULL)
        return false;
    char path[MAX_PATH] = "";
    DWORD size = sizeof path;
    BOOL named = QueryFullProcessImageNameA(process, 0, path, &size);
    CloseHandle(process);
    const char *slash = strrchr(path, '\\');
    return named && slash != NULL && _stricmp(slash + 1, "velkin.exe") == 0;
}

BOOL CALLBACK ListWindow(HWND window, LPARAM)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (!IsVelkin(pid))
        return TRUE;
    std::string buttons;
    for (HWND c = GetWindow(window, GW_CHILD); c != NULL; c = GetWindow(c, GW_HWNDNEXT))
        if (ClassOf(c) == "Button" && IsWindowVisible(c))
            buttons += (buttons.empty() ? "" : ", ") + std::to_string(GetDlgCtrlID(c)) + " " +
                       TextOf(c);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    RECT client = {0, 0, 0, 0};
    GetClientRect(window, &client);
    char ok[32] = "-";
    RECT button;
    if (GetDlgItem(window, IDOK) != NULL && GetWindowRect(GetDlgItem(window, IDOK), &button))
        snprintf(ok, sizeof ok, "%ld %ld", (button.left + button.right) / 2,
                 (button.top + button.bottom) / 2);
    char icon[48] = "-";
    HWND iconControl = GetDlgItem(window, 0x440);
    if (iconControl != NULL && IsWindowVisible(iconControl) &&
        SendMessageA(iconControl, STM_GETICON, 0, 0) != 0 && GetWindowRect(iconControl, &button))
        snprintf(icon, sizeof icon, "%ld %ld %ld %ld", button.left, button.top,
                 button.right - button.left, button.bottom - button.top);
    printf("%llu\t%lu\t%s\t%s\t%llu\t%d\t%s\t%s\t%ld %ld %ld %ld\t%s\t%s\n",
           (unsigned long long)(ULONG_PTR)window, pid, ClassOf(window).c_str(),
           TextOf(window).c_str(), (unsigned long long)(ULONG_PTR)GetWindow(window, GW_OWNER),
           IsWindowVisible(window) ? 1 : 0, TextOf(GetDlgItem(window, 0xFFFF)).c_str(),
           buttons.c_str(), origin.x, origin.y, client.right, client.bottom, ok, icon);
    return TRUE;
}

// Draws into a WIDTH x HEIGHT bitmap filled with `background`, then writes
// it to FILE as a binary PPM.
int Picture(const char *path, int width, int height, int background,
            void (*draw)(HDC dc, RECT *rect, int argc, char **argv), int argc, char **argv)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = CreateCompatibleDC(NULL);
    void *bits = NULL;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (dc == NULL || bitmap == NULL)
        return 1;
    SelectObject(dc, bitmap);
    RECT rect = {0, 0, width, height};
    FillRect(dc, &rect, GetSysColorBrush(background));
    draw(dc, &rect, argc, argv);
    GdiFlush();
    FILE *file = fopen(path, "wb");
    if (file == NULL)
        return 1;
    fprintf(file, "P6\n%d %d\n255\n", width, height);
    const BYTE *p = (const BYTE *)bits;
    for (int i = 0; i < width * height; ++i, p += 4) {
        BYTE rgb[3] = {p[2], p[1], p[0]};
        fwrite(rgb, 1, 3, file);
    }
    return fclose(file) == 0 ? 0 : 1;
}

void DrawLines(HDC dc, RECT *rect, int argc, char **argv)
{
    rect->left = 5;
    for (int i = 5; i < argc; ++i) {
        DrawTextA(dc, argv[i], (int)strlen(argv[i]), rect, 0);
        rect->top += 16;
    }
}

void DrawErrorIcon(HDC dc, RECT *rect, int, char **)
{
    DrawIconEx(dc, 0, 0, LoadIconA(NULL, IDI_HAND), rect->right, rect->bottom, 0, NULL,
               DI_NORMAL);
}

INT_PTR CALLBACK Quiet(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

int Resources(const char *exe)
{
    HMODULE module = LoadLibraryExA(exe, NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (module == NULL) {
        printf("cannot load %s: error %lu\n", exe, GetLastError());
        return 1;
    }
    HMENU menu = LoadMenuA(module, MAKEINTRESOURCEA(MAIN_MENU));
    printf("menu %s\n", menu ? DescribeMenu(menu).c_str() : "none");

    HACCEL table = LoadAcceleratorsA(module, MAKEINTRESOURCEA(MAIN_MENU));
    ACCEL entries[8];
    int count = table ? CopyAcceleratorTableA(table, entries, 8) : 0;
    printf("accelerators");
    for (int i = 0; i < count; ++i)
        printf(" '%c' 0x%x %d", entries[i].key, entries[i].fVirt & 0x7F, entries[i].cmd);
    printf("\n");

    // The template made a (hidden) dialog here: its controls in dialog units.
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(ABOUT_DIALOG), (LPCSTR)RT_DIALOG);
    HGLOBAL loaded = found ? LoadResource(module, found) : NULL;
    const DLGTEMPLATE *dialogTemplate = loaded ? (const DLGTEMPLATE *)LockResource(loaded) : NULL;
    HWND dialog = dialogTemplate ? CreateDialogIndirectParamA(module, dialogTemplate,
                                                               NULL, Quiet, 0)
                                 : NULL;
    if (dialog == NULL) {
        printf("dialog none\n");
        return 0;
    }
    RECT units = {0, 0, 4, 8};
    MapDialogRect(dialog, &units);
    auto dlu = [&](const RECT &r) {
        char text[64];
        snprintf(text, sizeof text, "%ld %ld %ld %ld", r.left * 4 / units.right,
                 r.top * 8 / units.bottom, (r.right - r.left) * 4 / units.right,
                 (r.bottom - r.top) * 8 / units.bottom);
        return std::string(text);
    };
    RECT client;
    GetClientRect(dialog, &client);
    printf("dialog \"%s\" style 0x%08lx size %s\n", TextOf(dialog).c_str(),
           (unsigned long)GetWindowLongA(dialog, GWL_STYLE), dlu(client).c_str());
    for (HWND c = GetWindow(dialog, GW_CHILD); c != NULL; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r;
        GetWindowRect(c, &r);
        MapWindowPoints(NULL, dialog, (POINT *)&r, 2);
        LONG style = GetWindowLongA(c, GWL_STYLE);
        bool icon = ClassOf(c) == "Static" && (style & SS_TYPEMASK) == SS_ICON;
        printf("control %d %s \"%s\" style 0x%08lx at %s\n", GetDlgCtrlID(c) & 0xFFFF,
               ClassOf(c).c_str(), icon ? "(icon)" : TextOf(c).c_str(), (unsigned long)style,
               dlu(r).c_str());
    }
    return 0;
}

HWND FindMain()
{
    for (HWND w = FindWindowExA(NULL, NULL, "VELKIN", NULL); w != NULL;
         w = FindWindowExA(NULL, w, "VELKIN", NULL)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (IsVelkin(pid))
            return w;
    }
    return NULL;
}

double NowMs()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

// The visible popup menus of the process `pid`.
int PopupMenus(DWORD pid)
{
    int count = 0;
    for (HWND w = FindWindowExA(NULL, NULL, "#32768", NULL); w != NULL;
         w = FindWindowExA(NULL, w, "#32768", NULL)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid && IsWindowVisible(w))
            ++count;
    }
    return count;
}

int Watch(double seconds)
{
    HWND main = NULL;
    double start = NowMs();
    while ((main = FindMain()) == NULL) {
        if (NowMs() - start > 30000.0) {
            printf("no main window\n");
            return 1;
        }
        Sleep(20);
    }
    DWORD pid = 0;
    DWORD thread = GetWindowThreadProcessId(main, &pid);
    printf("main %llu %lu %lu %d %d\n", (unsigned long long)(ULONG_PTR)main, pid, thread,
           GetSystemMetrics(SM_CXVSCROLL), GetSystemMetrics(SM_CYVSCROLL));
    fflush(stdout);
    std::string last;
    start = NowMs();
    while (NowMs() - start < seconds * 1000.0) {
        if (!IsWindow(main)) {
            printf("gone %.1f\n", NowMs());
            fflush(stdout);
            return 0;
        }
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        RECT rect = {0, 0, 0, 0};
        RECT client = {0, 0, 0, 0};
        POINT origin = {0, 0};
        // A window on its way out may fail a read: the next look tells.
        if (GetGUIThreadInfo(thread, &info) && GetWindowRect(main, &rect) &&
            GetClientRect(main, &client) && ClientToScreen(main, &origin)) {
            char state[256];
            snprintf(state, sizeof state,
                     "%lu %llu %llu %llu %llu %llu %ld %ld %ld %ld %ld %ld %ld %ld %d",
                     (unsigned long)info.flags, (unsigned long long)(ULONG_PTR)info.hwndCapture,
                     (unsigned long long)(ULONG_PTR)info.hwndMenuOwner,
                     (unsigned long long)(ULONG_PTR)info.hwndMoveSize,
                     (unsigned long long)(ULONG_PTR)info.hwndActive,
                     (unsigned long long)(ULONG_PTR)info.hwndFocus, rect.left, rect.top,
                     rect.right, rect.bottom, origin.x, origin.y, client.right, client.bottom,
                     PopupMenus(pid));
            if (last != state) {
                last = state;
                printf("%.1f %s\n", NowMs(), state);
                fflush(stdout);
            }
        }
        Sleep(3);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = 2;
    if (argc == 2 && strcmp(argv[1], "windows") == 0)
        status = EnumWindows(ListWindow, 0) ? 0 : 1;
    else if (argc >= 5 && strcmp(argv[1], "lines") == 0)
        status = Picture(argv[2], atoi(argv[3]), atoi(argv[4]), COLOR_WINDOW, DrawLines, argc,
                         argv);
    else if (argc == 5 && strcmp(argv[1], "icon") == 0)
        status = Picture(argv[2], atoi(argv[3]), atoi(argv[4]), COLOR_3DFACE, DrawErrorIcon, argc,
                         argv);
    else if (argc == 3 && strcmp(argv[1], "resources") == 0)
        status = Resources(argv[2]);
    else if (argc == 3 && strcmp(argv[1], "watch") == 0)
        status = Watch(atof(argv[2]));
    if (status == 2)
        fprintf(stderr, "usage: velkin_window_tool windows | lines FILE W H [LINE...] | "
                        "icon FILE W H | resources EXE | watch SECONDS\n");
    fflush(stdout);
    return status;
}
