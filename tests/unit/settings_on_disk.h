// Puts a settings file where the program reads it, in the Wine prefix's C:\.
#pragma once

#include <windows.h>

#include <string>

#include "routing/settings_file.h"

inline void WriteSettingsFile(const std::string &bytes)
{
    HANDLE file = CreateFileA(SETTINGS_PATH, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << "error " << GetLastError();
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(file);
    ASSERT_TRUE(ok) << "error " << GetLastError();
    ASSERT_EQ(bytes.size(), written);
}

inline void RemoveSettingsFile()
{
    DeleteFileA(SETTINGS_PATH);
}
