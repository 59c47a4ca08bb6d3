#include "routing/settings_file.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <windows.h>

#include "routing/settings_text.h"

namespace {

const char SETTINGS_CAPTION[] = "Zendrel";

}  // namespace

int LoadSettings()
{
    char text[SETTINGS_READ_LIMIT];

    // Another program may hold the file open, even for writing: deny nothing.
    int file = _sopen(SETTINGS_PATH, _O_RDONLY | _O_BINARY, _SH_DENYNO);
    if (file == -1) {
        MessageBoxA(NULL, "Error opening config file.", SETTINGS_CAPTION, MB_OK);
        return -1;
    }

    // One raw read; the text-mode rules are applied to what it delivers, so
    // the limit counts bytes of the file, not bytes after conversion. Like
    // the runtime's text mode, a read that ends in CR looks at the next byte.
    int count = _read(file, text, sizeof text);
    char next = 0;
    if (count == (int)sizeof text && text[count - 1] == '\r' && _read(file, &next, 1) != 1)
        next = 0;
    size_t length = count > 0 ? DeliverSettingsText(text, (size_t)count, next == '\n') : 0;
    if (length == 0) {
        MessageBoxA(NULL, "Error reading config file.", SETTINGS_CAPTION, MB_OK);
        _close(file);
        return -1;
    }
    _close(file);

    ParseSettings(text, length);
    return 0;
}
