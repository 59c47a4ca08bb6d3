// velkin's main window class, registered in a test's own process as WinMain
// registers it: the names from the program's string table, then the class.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "ui/main_window.h"
#include "ui/resource.h"

inline HINSTANCE Instance()
{
    return GetModuleHandleA(NULL);
}

inline void RegisterRealClass()
{
    static bool registered;
    if (registered)
        return;
    ASSERT_GT(LoadStringA(Instance(), IDS_TITLE, WindowTitle, TITLE_SIZE), 0);
    ASSERT_GT(LoadStringA(Instance(), IDS_CLASS, WindowClassName, TITLE_SIZE), 0);
    RegisterMainClass(Instance());
    registered = true;
}
