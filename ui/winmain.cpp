#include <windows.h>

#include "routing/settings_file.h"
#include "ui/main_window.h"
#include "ui/resource.h"

// The exit code is 0 on every path.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): winbase.h names them otherwise
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int nCmdShow)
{
    if (LoadSettings() == -1)
        return 0;

    LoadStringA(instance, IDS_TITLE, WindowTitle, TITLE_SIZE);
    LoadStringA(instance, IDS_CLASS, WindowClassName, TITLE_SIZE);
    RegisterMainClass(instance);
    if (!CreateMainWindow(instance, nCmdShow))
        return 0;

    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(IDR_MAIN_MENU));
    MSG message;
    while (GetMessageA(&message, NULL, 0, 0)) {
        if (!TranslateAcceleratorA(message.hwnd, accelerators, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return (int)message.wParam;
}
