#include "ui/main_window.h"

#include "artnet/endpoints.h"
#include "artnet/forwarding.h"
#include "routing/route_table.h"
#include "ui/about.h"
#include "ui/resource.h"

HWND MainWindow;
char WindowTitle[TITLE_SIZE];
char WindowClassName[TITLE_SIZE];

namespace {

const int ROUTE_LIST_INDENT = 5;
const int ROUTE_LINE_HEIGHT = 16;

HINSTANCE Instance;

void OnCreate(HWND window)
{
    MainWindow = window;
    OpenSendSocket();
    OpenReceiveSocket();
}

void OnPaint(HWND window)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    PaintRoutes(window, dc);
    EndPaint(window, &paint);
}

// Runs once per window: MainWindow is cleared so that nothing after the
// teardown can reach the closed sockets or destroy the window again.
void OnDestroy()
{
    CloseEndpoints();
    MainWindow = NULL;
    PostQuitMessage(0);
}

// The error word is checked before the event word: an FD_READ or FD_CLOSE
// that carries an error ends the program.
void OnSocketEvent(LPARAM lParam)
{
    if (WSAGETSELECTERROR(lParam) != 0) {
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
        ReceiveDatagram();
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
    switch (message) {
    case WM_CREATE:
        OnCreate(window);
        return 0;
    case WM_PAINT:
        OnPaint(window);
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDM_SHOW_ABOUT:
            DialogBoxParamA(Instance, MAKEINTRESOURCEA(IDD_ABOUT_DIALOG), window, AboutDlgProc, 0);
            return 0;
        case IDM_QUIT:
            DestroyWindow(window);
            return 0;
        }
        break;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_SOCKET_EVENT:
        OnSocketEvent(lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void PaintRoutes(HWND window, HDC dc)
{
    RECT rect;
    GetClientRect(window, &rect);
    rect.left += ROUTE_LIST_INDENT;
    for (int universe = 0; universe < UNIVERSE_COUNT; ++universe) {
        if (!IsListed((uint8_t)universe))
            continue;
        char line[ROUTE_LINE_SIZE];
        int length = FormatRouteLine((uint8_t)universe, line, sizeof line);
        DrawTextA(dc, line, length, &rect, 0);
        rect.top += ROUTE_LINE_HEIGHT;
    }
}
