#!/usr/bin/env python3
"""Plants known faults into the program, one at a time, each in a copy of
this checkout, and runs the tests that must catch it there: every fault must
make a test fail, and the program must still build (a fault caught by the
compiler proves nothing about the tests). A control copy with no fault runs
the same Windows tests and must pass.

    scripts/plant_faults.py [--only NAME[,NAME...]] [--jobs N] [--work DIR]

Runs the faults in parallel (default 4 at a time), each with the README's
build presets in its own copy under DIR (default build/faults). Prints one
line per fault and exits 0 when every fault was caught. Needs root, as the
tests do (network namespaces).
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, file, text to replace, its replacement, ctest preset, tests to run.
# The control plants nothing: its tests must pass, or the other verdicts
# prove nothing.
CONTROL = "control"
FAULTS = [
    (CONTROL, "ui/about.cpp", "case WM_INITDIALOG:", "case WM_INITDIALOG:", "windows",
     "wine_|net_|ui"),
    ("fixed-528-byte-forward", "artnet/forwarding.cpp",
     "(const char *)datagram, length, 0,",
     "(const char *)datagram, length - length + 528, 0,",
     "windows", "wine_|net_forwarding"),
    ("no-18-byte-minimum", "artnet/artdmx.cpp",
     "if (length < ARTDMX_HEADER_LENGTH)", "if (length < 0)",
     "native", "^unit$"),
    ("batch-run-past-waiting-messages", "artnet/forwarding.cpp",
     "if (HIWORD(GetQueueStatus(RUN_ENDING_MESSAGES)) != 0)",
     "if (false && HIWORD(GetQueueStatus(RUN_ENDING_MESSAGES)) != 0)",
     "windows", "wine_|net_endpoints"),
    ("expired-timers-end-runs", "artnet/forwarding.cpp",
     "const UINT RUN_ENDING_MESSAGES = QS_ALLINPUT & ~QS_TIMER;",
     "const UINT RUN_ENDING_MESSAGES = QS_ALLINPUT;", "windows", "wine_|net_endpoints"),
    ("replies-only-after-full-runs", "artnet/forwarding.cpp",
     "            SendDueReplies();\n            RefreshFiguresWhenDue();\n",
     "            RefreshFiguresWhenDue();\n", "windows", "wine_|net_endpoints"),
    ("figures-refreshed-by-the-timer-alone", "artnet/forwarding.cpp",
     "    SendDueReplies();\n    RefreshFiguresWhenDue();\n    HandOver(loop);",
     "    SendDueReplies();\n    HandOver(loop);", "windows", "wine_|ui_window"),
    ("the-whole-window-repainted-each-second", "ui/main_window.cpp",
     "            InvalidateRect(window, &cell, TRUE);", "            InvalidateRect(window, NULL, TRUE);",
     "windows", "wine_|ui_window"),
    ("reply-lost-on-a-full-send-buffer", "artnet/poll_replies.cpp",
     "            break;  // the socket's send buffer is full", "            (void)0;  //",
     "windows", "wine_|net_discovery"),
    ("modal-loops-post-the-next-run", "artnet/forwarding.cpp",
     "if (loop == OWN_LOOP && PostMessageA(", "if (PostMessageA(",
     "windows", "wine_|net_endpoints|ui_window|load_loops"),
    ("modal-loops-taken-for-velkins-own", "ui/main_window.cpp",
     "return HandlerDepth > 1 ? MODAL_LOOP : OWN_LOOP;",
     "return HandlerDepth > 99 ? MODAL_LOOP : OWN_LOOP;",
     "windows", "wine_|ui_window|load_loops"),
    ("artpoll-never-answered", "artnet/forwarding.cpp",
     "else if (IsPollToAnswer(", "else if (length < 0 && IsPollToAnswer(",
     "windows", "wine_|net_artpoll|net_ola$"),
    ("artpoll-answers-anyone", "artnet/artpoll.cpp",
     "if ((address >> 24) != 10 || address == 0x0A000000 || address == 0x0AFFFFFF)",
     "if (address == 0)", "windows", "wine_|net_artpoll"),
    ("artpoll-no-reply-rate", "artnet/artpoll.cpp", "    Credit = credit - 1000u;", "",
     "windows", "wine_|net_artpoll"),
    ("artpoll-answers-its-own-address", "artnet/artpoll.cpp",
     "    if (address == RECEIVE_ADDRESS_VALUE)", "    if (address == 0)",
     "windows", "wine_|net_artpoll"),
    ("pollers-served-first-come", "artnet/artpoll.cpp",
     "    LastServed = (int)(next - Pollers);", "    LastServed = POLLER_COUNT - 1;",
     "windows", "wine_|net_discovery"),
    ("pollers-polling-faster-get-more", "artnet/artpoll.cpp",
     "        allowance >= ONE_REPLY ? 0 :", "        allowance != ONE_REPLY + 1 ? 0 :", "native",
     "^unit$"),
    ("first-time-pollers-as-regulars", "artnet/artpoll.cpp",
     "            bool recent = now - sighting.time < (uint32_t)REPEAT_WINDOW_MS;",
     "            bool recent = false;", "native", "^unit$"),
    ("artpoll-swout-low-nibble-only", "artnet/artpoll.cpp",
     "reply[REPLY_SW_OUT + port] = (uint8_t)listed;",
     "reply[REPLY_SW_OUT + port] = (uint8_t)(listed & 0x0F);", "native", "^unit$"),
    ("loop-guard-removed", "artnet/artdmx.cpp",
     "if (IsOwnSender(sender, own))", "if (IsOwnSender(sender, own) && length < 0)",
     "windows", "wine_|net_faults"),
    ("silent-receive-bind-failure", "artnet/endpoints.cpp",
     '        return ReportCriticalError("Socket bind failed");', "        return -1;",
     "windows", "wine_|net_endpoints|ui"),
    ("receive-bind-never-tried-again", "artnet/endpoints.cpp",
     "    if (!ReceiveBound)\n        RetryReceiveBind();",
     "    if (false)\n        RetryReceiveBind();", "windows", "wine_|net_networks"),
    ("send-bind-never-tried-again", "artnet/endpoints.cpp",
     "    if (!SendBoundAsDesigned())\n        RetrySendBind();",
     "    if (false)\n        RetrySendBind();", "windows", "wine_|net_networks"),
    ("endpoint-timer-with-both-bound", "artnet/endpoints.cpp",
     "    bool waiting = !ReceiveBound || !SendBoundAsDesigned();",
     "    bool waiting = true;", "windows", "wine_|net_endpoints"),
    ("network-gone-ends-the-program", "artnet/endpoints.cpp",
     "    return error == WSAENETDOWN || error == WSAENETUNREACH || error == WSAEHOSTUNREACH ||",
     "    return error < 0 || error == WSAENETUNREACH || error == WSAEHOSTUNREACH ||",
     "windows", "wine_|net_endpoints"),
    ("end-marker-as-address", "routing/settings_text.cpp",
     "if (!NextToken(text, length, &position, &address) || IsEndMarker(address))",
     "if (!NextToken(text, length, &position, &address))",
     "native", "^unit$"),
    ("second-socket-error-box", "ui/main_window.cpp",
     "        if (reported)\n", "        if (reported && lParam == 0)\n",
     "windows", "wine_|ui"),
    ("route-lines-15-pixels-apart", "ui/main_window.cpp",
     "const int ROUTE_LINE_HEIGHT = 16;", "const int ROUTE_LINE_HEIGHT = 15;",
     "windows", "wine_|ui"),
    ("pause-200-ms-once-the-queue-is-empty", "artnet/forwarding.cpp",
     "        if (taken < DRAIN_LIMIT) {\n            SendDueReplies();",
     "        if (taken < DRAIN_LIMIT) {\n            static DWORD pausedAt;\n"
     "            if (GetTickCount() - pausedAt >= 500) {\n                Sleep(200);\n"
     "                pausedAt = GetTickCount();\n            }\n            SendDueReplies();",
     "windows", "wine_|load_flood$"),
    ("escape-leaves-about-open", "ui/about.cpp",
     "LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL", "LOWORD(wParam) == IDOK",
     "windows", "wine_|ui"),
]


# Tests each planted copy runs side by side: the machine's CPUs shared out.
JOBS_EACH = 1


def run(argv, cwd, log):
    with open(log, "ab") as out:
        return subprocess.run(argv, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode


def plant(fault, work):
    name, path, old, new, preset, tests = fault
    copy = os.path.join(work, name)
    shutil.rmtree(copy, ignore_errors=True)
    subprocess.run(["git", "worktree", "prune"], cwd=REPO, check=True)
    subprocess.run(["git", "worktree", "add", "-q", "--detach", copy, "HEAD"], cwd=REPO,
                   check=True)
    # Uncommitted changes of this checkout count too.
    diff = subprocess.run(["git", "diff", "HEAD"], cwd=REPO, check=True,
                          stdout=subprocess.PIPE).stdout
    if diff:
        subprocess.run(["git", "apply"], cwd=copy, input=diff, check=True)
    source = os.path.join(copy, path)
    with open(source) as f:
        text = f.read()
    if text.count(old) != 1:
        return name, False, "NOT PLANTED (the text to replace is not in %s once)" % path
    with open(source, "w") as f:
        f.write(text.replace(old, new))
    log = os.path.join(work, name + ".log")
    if os.path.exists(log):
        os.remove(log)
    for step in (["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset]):
        if run(step, copy, log) != 0:
            return name, False, "BUILD FAILED (see %s)" % log
    caught = run(["ctest", "--preset", preset, "-R", tests, "-j", str(JOBS_EACH)], copy,
                 log) != 0
    if name == CONTROL:
        ok, verdict = not caught, "FAILED WITHOUT A FAULT" if caught else "passed, as it should,"
    else:
        ok, verdict = caught, "caught" if caught else "NOT CAUGHT"
    return name, ok, "%s by ctest --preset %s -R '%s' (log %s)" % (verdict, preset, tests, log)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", help="comma-separated fault names")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--work", default=os.path.join(REPO, "build", "faults"))
    args = parser.parse_args()
    global JOBS_EACH
    JOBS_EACH = max(1, (os.cpu_count() or 2) // args.jobs)
    faults = FAULTS
    if args.only:
        wanted = set(args.only.split(","))
        faults = [f for f in FAULTS if f[0] in wanted]
    os.makedirs(args.work, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda f: plant(f, args.work), faults))
    for name, _, verdict in results:
        print("%-30s %s" % (name, verdict))
    for name, _, _ in results:
        shutil.rmtree(os.path.join(args.work, name), ignore_errors=True)
    subprocess.run(["git", "worktree", "prune"], cwd=REPO)
    return 0 if all(ok for _, ok, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
