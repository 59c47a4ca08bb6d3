// The main window: the route list, the menu, and the socket notifications.
#pragma once

#include <windows.h>

enum {
    TITLE_SIZE = 100,
};

extern char WindowTitle[TITLE_SIZE];
extern char WindowClassName[TITLE_SIZE];

void RegisterMainClass(HINSTANCE instance);
BOOL CreateMainWindow(HINSTANCE instance, int nCmdShow);
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Draws one line per routed universe, in ascending order, from the first
// line scrolled into view, each with its rate when it has traffic, in the
// list's part of the client area.
void PaintRoutes(HWND window, HDC dc);

// Draws the status lines under the list: what arrives, what arrives that no
// route takes, the endpoints.
void PaintStatus(HWND window, HDC dc);
