#include <windows.h>

#include "routing/settings_file.h"
#include "ui/main_window.h"
#include "ui/resource.h"

namespace {

// Set when TranslateMessage has just handled a key message, and so may have
// posted its character message.
bool KeyTranslated;

// Under a flood of datagrams the next batch is always waiting, and the
// platform hands out posted messages before input and painting: so input and
// painting are looked for first, or keys and repaints would wait for the
// flood to end. After a key, keyboard messages come first of all, posted ones
// included: the WM_SYSCHAR that TranslateMessage posts for Alt+/ is what the
// accelerator matches, and handled after the key releases that came in
// behind it, it opens nothing (under Wine, when keys are typed quickly while
// a batch of datagrams is forwarded). Each look is a request to the platform,
// so that one is made only when a character message can be waiting.
BOOL NextMessage(MSG *message)
{
    bool afterKey = KeyTranslated;
    KeyTranslated = false;
    if ((afterKey && PeekMessageA(message, NULL, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) ||
        PeekMessageA(message, NULL, 0, 0, PM_REMOVE | PM_QS_INPUT | PM_QS_PAINT))
        return message->message != WM_QUIT;
    return GetMessageA(message, NULL, 0, 0);
}

}  // namespace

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
    while (NextMessage(&message)) {
        if (!TranslateAcceleratorA(message.hwnd, accelerators, &message)) {
            KeyTranslated = TranslateMessage(&message) != FALSE;
            DispatchMessageA(&message);
        }
    }
    return (int)message.wParam;
}
