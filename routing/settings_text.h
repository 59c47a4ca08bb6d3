// Turning the bytes of the settings file into routes. Nothing here touches a
// file or a window, so it builds and is tested natively as well.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    // Only this many bytes from the start of the file are ever read.
    SETTINGS_READ_LIMIT = 6000,
};

// Applies the text-mode rules to raw file bytes, in place: each CR LF becomes
// LF and a Ctrl-Z (0x1A) ends the text. A CR that ends the bytes read becomes
// LF when the byte after it in the file is LF (`lineFeedFollows`): the C
// runtime looks one byte past a read that ends in CR. Returns the length of
// the text.
size_t DeliverSettingsText(char *bytes, size_t count, bool lineFeedFollows);

// Sets a route for each universe and address pair of the text. The text is
// exactly `length` bytes long and need not be terminated.
void ParseSettings(const char *text, size_t length);

// A universe token as a 32-bit strtoul reads it in base 10: leading white
// space, an optional sign, the digits up to the first other byte; no digits
// give 0, a minus negates modulo 2^32, and a value past 2^32 - 1 gives
// 2^32 - 1. The width of unsigned long differs between platforms, so the rule
// is spelt out here rather than taken from strtoul.
uint32_t ConvertUniverseToken(const char *token, size_t length);
