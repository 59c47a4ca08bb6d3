// A WH_GETMESSAGE hook that the UI driver installs in velkin's GUI thread.
// Menus, dialog fonts and dialog units belong to the process that owns the
// window (across processes Wine answers GetMenuItemCount with -1, WM_GETFONT
// with 0 and MapDialogRect with ERROR_INVALID_WINDOW_HANDLE), so those calls
// are made here, inside velkin, and the answers are written as text into a
// shared memory block that the driver named.
//
// Protocol: the driver writes a request line into the block "velkin_ui_probe_<pid>"
// (pid = the driver's process id), posts the registered message
// "velkin_ui_probe" to a window of velkin with wParam = that pid, and waits for
// the event "velkin_ui_probe_<pid>_done". The hook answers for msg->hwnd and
// turns the message into WM_NULL, so velkin itself never sees it.
//
// Requests (one per message):
//   menu                     every item of GetMenu(hwnd), depth first:
//                            "item PATH ID TEXT" (PATH like 0 or 0.1; ID as GetMenuItemID gives it)
//   font                     "font CTLID FACE HEIGHT WEIGHT ITALIC CHARSET" for the window (CTLID self)
//                            and each child in z order, "font CTLID none" without a font,
//                            and "dpi N" (LOGPIXELSY of the screen)
//   map X Y CX CY[;...]      "rect X' Y' CX' CY'": MapDialogRect of the rectangle
//                            {X, Y, CX, CY}, so that a position and a size are each converted
//                            the way the dialog manager converts them; or "rect fail ERR"
//   icon CTLID app RESID     "icon SHOWN MATCHES W H": STM_GETICON of the control, whether it is
//   icon CTLID sys RESID     LoadIconA(velkin.exe or NULL, RESID), and the icon's size
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const size_t BLOCK_SIZE = 65536;
const size_t REPLY_OFFSET = 4096;

struct Reply {
    char *text;
    size_t used;
    size_t size;
};

void Add(Reply *reply, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(reply->text + reply->used, reply->size - reply->used, format, args);
    va_end(args);
    if (n > 0)
        reply->used += (size_t)n < reply->size - reply->used ? (size_t)n : reply->size - reply->used - 1;
}

void ListMenu(Reply *reply, HMENU menu, const char *path)
{
    int count = GetMenuItemCount(menu);
    if (count < 0) {
        Add(reply, "menu-fail %s %lu\n", path, GetLastError());
        return;
    }
    for (int i = 0; i < count; ++i) {
        char itemPath[64];
        snprintf(itemPath, sizeof itemPath, path[0] ? "%s.%d" : "%s%d", path, i);
        char text[256] = "";
        GetMenuStringA(menu, (UINT)i, text, sizeof text, MF_BYPOSITION);
        UINT id = GetMenuItemID(menu, i);
        Add(reply, "item %s %d %s\n", itemPath, (int)id, text);
        HMENU sub = GetSubMenu(menu, i);
        if (sub != NULL)
            ListMenu(reply, sub, itemPath);
    }
}

void DescribeFont(Reply *reply, HWND window, const char *name)
{
    HFONT font = (HFONT)SendMessageA(window, WM_GETFONT, 0, 0);
    LOGFONTA logFont;
    if (font == NULL) {
        Add(reply, "font %s none\n", name);
    } else if (GetObjectA(font, sizeof logFont, &logFont) != sizeof logFont) {
        Add(reply, "font %s getobject-fail %lu\n", name, GetLastError());
    } else {
        Add(reply, "font %s %s %ld %ld %d %d\n", name, logFont.lfFaceName, logFont.lfHeight,
            logFont.lfWeight, logFont.lfItalic, logFont.lfCharSet);
    }
}

void Answer(HWND window, const char *request, Reply *reply)
{
    if (strcmp(request, "menu") == 0) {
        HMENU menu = GetMenu(window);
        Add(reply, "menu %s\n", menu != NULL ? "present" : "none");
        if (menu != NULL)
            ListMenu(reply, menu, "");
    } else if (strcmp(request, "font") == 0) {
        DescribeFont(reply, window, "self");
        for (HWND child = GetWindow(window, GW_CHILD); child != NULL;
             child = GetWindow(child, GW_HWNDNEXT)) {
            char name[32];
            snprintf(name, sizeof name, "%d", GetDlgCtrlID(child));
            DescribeFont(reply, child, name);
        }
        HDC screen = GetDC(NULL);
        Add(reply, "dpi %d\n", GetDeviceCaps(screen, LOGPIXELSY));
        ReleaseDC(NULL, screen);
    } else if (strncmp(request, "map ", 4) == 0) {
        const char *at = request + 4;
        while (*at) {
            int x, y, cx, cy, used = 0;
            if (sscanf(at, "%d %d %d %d%n", &x, &y, &cx, &cy, &used) != 4)
                break;
            at += used;
            RECT rect = {x, y, cx, cy};
            SetLastError(0);
            if (MapDialogRect(window, &rect))
                Add(reply, "rect %ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
            else
                Add(reply, "rect fail %lu\n", GetLastError());
            while (*at == ';' || *at == ' ')
                ++at;
        }
    } else if (strncmp(request, "icon ", 5) == 0) {
        int control = 0, resource = 0;
        char source[8] = "";
        if (sscanf(request + 5, "%d %7s %d", &control, source, &resource) != 3) {
            Add(reply, "bad-request\n");
            return;
        }
        HICON shown = (HICON)SendDlgItemMessageA(window, control, STM_GETICON, 0, 0);
        HINSTANCE module = strcmp(source, "app") == 0 ? GetModuleHandleA(NULL) : NULL;
        HICON expected = LoadIconA(module, MAKEINTRESOURCEA(resource));
        int width = 0, height = 0;
        ICONINFO info;
        if (shown != NULL && GetIconInfo(shown, &info)) {
            BITMAP bitmap;
            if (GetObjectA(info.hbmMask, sizeof bitmap, &bitmap)) {
                width = bitmap.bmWidth;
                height = info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2;
            }
            if (info.hbmColor)
                DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
        }
        Add(reply, "icon %d %d %d %d\n", shown != NULL, shown != NULL && shown == expected, width,
            height);
    } else {
        Add(reply, "bad-request\n");
    }
}

UINT ProbeMessage()
{
    static UINT message;
    if (message == 0)
        message = RegisterWindowMessageA("velkin_ui_probe");
    return message;
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK ProbeGetMsgProc(int code, WPARAM wParam,
                                                                   LPARAM lParam)
{
    MSG *msg = (MSG *)lParam;
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == ProbeMessage()) {
        char name[64];
        snprintf(name, sizeof name, "velkin_ui_probe_%lu", (unsigned long)msg->wParam);
        HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
        strcat(name, "_done");
        HANDLE done = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        if (mapping != NULL && done != NULL) {
            char *block = (char *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, BLOCK_SIZE);
            if (block != NULL) {
                Reply reply = {block + REPLY_OFFSET, 0, BLOCK_SIZE - REPLY_OFFSET};
                reply.text[0] = '\0';
                char request[REPLY_OFFSET];
                memcpy(request, block, sizeof request);
                request[sizeof request - 1] = '\0';
                Answer(msg->hwnd, request, &reply);
                UnmapViewOfFile(block);
            }
            SetEvent(done);
        }
        if (mapping != NULL)
            CloseHandle(mapping);
        if (done != NULL)
            CloseHandle(done);
        msg->message = WM_NULL;
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}
