// Reading the settings file, C:\Zendrel.cfg, into the route table.
#pragma once

#define SETTINGS_PATH "C:\\Zendrel.cfg"

// Returns 0 when the file was read, even if it holds no route, and -1 after
// telling the user that it could not be opened or read.
int LoadSettings();
