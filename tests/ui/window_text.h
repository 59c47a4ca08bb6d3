// Windows and menus as text, for the in-process window test and for
// velkin_window_tool.exe alike.
#pragma once

#include <windows.h>

#include <string>

inline std::string ClassOf(HWND window)
{
    char name[64] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

// "&File(E&xit=105) &Help(&About ...=104)", or what the menu holds.
inline std::string DescribeMenu(HMENU menu)
{
    std::string out;
    int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        char text[64] = "";
        GetMenuStringA(menu, (UINT)i, text, sizeof text, MF_BYPOSITION);
        out += (i ? " " : "") + std::string(text);
        HMENU sub = GetSubMenu(menu, i);
        out += sub != NULL ? "(" + DescribeMenu(sub) + ")"
                           : "=" + std::to_string((int)GetMenuItemID(menu, i));
    }
    return out;
}
