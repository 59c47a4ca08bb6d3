// post_message.exe: finds velkin's window and talks to it at a moment the
// test picks. The one Windows tool the tests outside velkin's process use for
// its window (harness/poster.py runs it).
//
//   post_message.exe WHAT TRIGGER [SECONDS [HANDLE]]
//
// Finds the window of class "VELKIN" (waiting for it), or takes the window
// HANDLE (one of velkin's boxes, say), prints "found", then
// waits until the file TRIGGER exists (a Windows path, e.g. C:\post.now; "-"
// goes on at once). Starting Wine takes a while; waiting for the trigger keeps
// that out of the time the test measures. Then, by WHAT:
//   close  posts WM_CLOSE and prints "posted";
//   exit   posts WM_COMMAND 105 (File > Exit) and prints "posted";
//   MSG,WPARAM,LPARAM (numbers, e.g. 273,104,0) posts that message and
//          prints "posted";
//   ping   sends WM_NULL PINGS times, PING_INTERVAL_MS apart, each with
//          SendMessageTimeoutA and a timeout of PING_TIMEOUT_MS: the window
//          procedure has to run for each to return. Prints
//          "ping answered N of M, max X ms, median Y ms".
// Gives up after SECONDS (default 60). Exit code: 0 done, 1 no window, 2 no
// trigger, 3 a post failed or a ping went unanswered, 4 usage.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const WPARAM IDM_EXIT = 105;
const int PINGS = 20;
const DWORD PING_INTERVAL_MS = 50;
const UINT PING_TIMEOUT_MS = 2000;

int CompareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int Ping(HWND window)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    double times[PINGS];
    int answered = 0;
    for (int i = 0; i < PINGS; ++i) {
        LARGE_INTEGER before, after;
        DWORD_PTR result = 0;
        QueryPerformanceCounter(&before);
        LRESULT ok = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, PING_TIMEOUT_MS,
                                         &result);
        QueryPerformanceCounter(&after);
        double ms = (double)(after.QuadPart - before.QuadPart) * 1000.0 /
                    (double)frequency.QuadPart;
        times[i] = ok ? ms : PING_TIMEOUT_MS;
        if (ok)
            ++answered;
        Sleep(PING_INTERVAL_MS);
    }
    qsort(times, PINGS, sizeof times[0], CompareDoubles);
    printf("ping answered %d of %d, max %.1f ms, median %.1f ms\n", answered, PINGS,
           times[PINGS - 1], times[PINGS / 2]);
    fflush(stdout);
    return answered == PINGS ? 0 : 3;
}

// "MSG,WPARAM,LPARAM": three numbers (decimal or 0x...), comma-separated.
bool ParseMessage(const char *text, UINT *message, WPARAM *wParam, LPARAM *lParam)
{
    char *end = NULL;
    unsigned long m = strtoul(text, &end, 0);
    if (end == text || *end != ',')
        return false;
    const char *next = end + 1;
    unsigned long long w = strtoull(next, &end, 0);
    if (end == next || *end != ',')
        return false;
    next = end + 1;
    long long l = strtoll(next, &end, 0);
    if (end == next || *end != '\0')
        return false;
    *message = (UINT)m;
    *wParam = (WPARAM)w;
    *lParam = (LPARAM)l;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    bool ping = argc >= 3 && strcmp(argv[1], "ping") == 0;
    if (argc >= 3 && strcmp(argv[1], "close") == 0) {
        message = WM_CLOSE;
    } else if (argc >= 3 && strcmp(argv[1], "exit") == 0) {
        message = WM_COMMAND;
        wParam = IDM_EXIT;
    } else if (argc < 3 || (!ping && !ParseMessage(argv[1], &message, &wParam, &lParam))) {
        printf("usage: post_message.exe close|exit|ping|MSG,WPARAM,LPARAM TRIGGER "
               "[SECONDS [HANDLE]]\n");
        return 4;
    }
    double seconds = argc > 3 ? atof(argv[3]) : 60;
    ULONGLONG stop = GetTickCount64() + (ULONGLONG)(seconds * 1000);

    HWND window = argc > 4 ? (HWND)(ULONG_PTR)strtoull(argv[4], NULL, 0) : NULL;
    if (window != NULL && !IsWindow(window)) {
        printf("no window %s\n", argv[4]);
        return 1;
    }
    while (window == NULL && (window = FindWindowA("VELKIN", NULL)) == NULL) {
        if (GetTickCount64() > stop) {
            printf("no window of class VELKIN\n");
            return 1;
        }
        Sleep(20);
    }
    printf("found\n");
    fflush(stdout);

    while (strcmp(argv[2], "-") != 0 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > stop) {
            printf("no trigger %s\n", argv[2]);
            return 2;
        }
        Sleep(2);
    }
    if (ping)
        return Ping(window);
    if (!PostMessageA(window, message, wParam, lParam)) {
        printf("PostMessageA failed: %lu\n", GetLastError());
        return 3;
    }
    printf("posted\n");
    fflush(stdout);
    return 0;
}
