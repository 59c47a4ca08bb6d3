// Catches the message boxes that the code under test opens on this thread:
// a thread timer, which runs inside the box's own modal loop, reads each
// box's caption, text, owner, icon and buttons and closes it, so a test never hangs on one.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct CaughtBox {
    std::string caption;
    std::string text;
    HWND owner;
    HICON icon;           // the icon shown (MB_ICONERROR: LoadIcon(NULL, IDI_HAND)), or NULL
    std::string buttons;  // the visible buttons, "1 OK" for MB_OK
};

class MessageBoxCatcher {
public:
    MessageBoxCatcher() : timer_(SetTimer(NULL, 0, 20, OnTimer)) { Caught().clear(); }
    ~MessageBoxCatcher() { KillTimer(NULL, timer_); }
    const std::vector<CaughtBox> &Boxes() const { return Caught(); }
    std::string FirstText() const { return Caught().empty() ? "(none)" : Caught()[0].text; }

private:
    static std::vector<CaughtBox> &Caught()
    {
        static std::vector<CaughtBox> boxes;
        return boxes;
    }

    static BOOL CALLBACK CloseBox(HWND window, LPARAM)
    {
        char className[32] = "";
        GetClassNameA(window, className, sizeof className);
        if (strcmp(className, "#32770") != 0 || !IsWindowVisible(window))
            return TRUE;
        CaughtBox box;
        char text[256] = "";
        GetWindowTextA(window, text, sizeof text);
        box.caption = text;
        text[0] = '\0';
        GetDlgItemTextA(window, 0xFFFF, text, sizeof text);  // the box's static text
        box.text = text;
        box.owner = GetWindow(window, GW_OWNER);
        HWND icon = GetDlgItem(window, 0x0440);  // the box's icon control
        box.icon = icon != NULL && IsWindowVisible(icon)
                       ? (HICON)SendMessageA(icon, STM_GETICON, 0, 0)
                       : NULL;
        for (HWND c = GetWindow(window, GW_CHILD); c != NULL; c = GetWindow(c, GW_HWNDNEXT)) {
            char name[16] = "";
            GetClassNameA(c, name, sizeof name);
            if (strcmp(name, "Button") != 0 || !IsWindowVisible(c))
                continue;
            text[0] = '\0';
            GetWindowTextA(c, text, sizeof text);
            box.buttons += (box.buttons.empty() ? "" : ", ") + std::to_string(GetDlgCtrlID(c)) +
                           " " + text;
        }
        Caught().push_back(box);
        PostMessageA(window, WM_COMMAND, IDOK, 0);
        return TRUE;
    }

    static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD)
    {
        EnumThreadWindows(GetCurrentThreadId(), CloseBox, 0);
    }

    UINT_PTR timer_;
};
