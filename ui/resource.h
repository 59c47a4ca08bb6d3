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
#define IDC_ABOUT_ICON 2

// Icons
#define IDI_APP_ICON 107
#define IDI_APP_ICON_SMALL 108

// Menu and accelerator table
#define IDR_MAIN_MENU 109

// Version shown in the About box and in the version resource
#define VELKIN_VERSION_TEXT "1.0"
#define VELKIN_VERSION_NUMBERS 1, 0, 0, 0
