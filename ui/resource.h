// Identifiers shared by the resource script and the code.
#pragma once

// Strings
#define IDS_TITLE 103
#define IDS_CLASS 109

// Commands
#define IDM_SHOW_ABOUT 104
#define IDM_QUIT 105

// Dialogs and their controls
#define IDD_ABOUT_DIALOG 103
// The About box's icon. Its number is IDCANCEL's, and harmless: a static
// control without SS_NOTIFY sends no WM_COMMAND, and the dialog manager
// sends Escape's IDCANCEL whatever control has that number, unless that
// control is disabled, which the icon never is.
#define IDC_ABOUT_ICON 2

// Icons
#define IDI_APP_ICON 107
#define IDI_APP_ICON_SMALL 108

// Menu and accelerator table
#define IDR_MAIN_MENU 109

// VELKIN_VERSION_TEXT and VELKIN_VERSION_NUMBERS, for the About box and the
// version resource.
#include "artnet/version.h"
