"""Wine and X for velkin: one prefix and one display, the same for the tests,
the demo and the run command.

A root folder holds the prefix (ROOT/prefix) and a file ROOT/env with the
variables every Wine process of it gets, as shell `export` lines (run.sh and
the Windows test executables source it; harness.sandbox.read_wine_env reads
it):

    export WINEPREFIX="ROOT/prefix"
    export WINEDEBUG=-all
    export DISPLAY=:N
    export WINEDLLOVERRIDES="mscoree,mshtml="

On a virtual display (Xvfb, no window manager) Wine's X11 driver waits about
2 s for every window that closes unless its windows are unmanaged; the prefix
then gets HKCU\\Software\\Wine\\X11 Driver, Managed = "N", and a close takes
about 50 ms. On a real desktop the window manager's default (managed) stays.

    python3 -m harness.wine setup ROOT     a fresh prefix and an Xvfb for one test run
    python3 -m harness.wine cleanup ROOT   ends that Xvfb and wineserver, removes the prefix
    python3 -m harness.wine prefix ROOT    makes ROOT/prefix once and keeps it
    python3 -m harness.wine run ROOT -- COMMAND...
                                           COMMAND under ROOT/prefix, on $DISPLAY when it
                                           names a local X server, else on an Xvfb of its own

PYTHONPATH must hold tests/ (CTest and the scripts set it).
"""

import argparse
import contextlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

X11_DRIVER_KEY = r"HKCU\Software\Wine\X11 Driver"
SCREEN = "1024x768x24"
# The display numbers tried for an Xvfb of our own.
DISPLAYS = range(90, 300)
ENV_KEYS = ("WINEPREFIX", "WINEDEBUG", "DISPLAY", "WINEDLLOVERRIDES")
READY = "prefix.ready"


def wine_env(prefix, display):
    """The variables of every Wine process of `prefix` on `display`."""
    return {"WINEPREFIX": os.path.abspath(prefix), "WINEDEBUG": "-all", "DISPLAY": display,
            "WINEDLLOVERRIDES": "mscoree,mshtml="}


def _environ(env):
    full = dict(os.environ)
    full.update(env)
    return full


# -- the env file ---------------------------------------------------------------

def write_env(root, env):
    with open(os.path.join(root, "env"), "w") as f:
        for key in ENV_KEYS:
            f.write("export %s=%s\n" % (key, shlex.quote(env[key])))


def read_env(root):
    """The variables ROOT/env sets, {name: value}; raises when it is missing."""
    path = os.path.join(root, "env")
    if not os.path.exists(path):
        raise RuntimeError("%s is missing: run `python3 -m harness.wine setup %s` first"
                           % (path, root))
    env = {}
    with open(path) as f:
        for line in f:
            words = shlex.split(line, comments=True)
            if len(words) == 2 and words[0] == "export" and "=" in words[1]:
                key, value = words[1].split("=", 1)
                env[key] = value
    return env


# -- X ------------------------------------------------------------------------------

def local_display(display):
    """True when DISPLAY names a local X server whose socket file exists
    (a process in another network namespace reaches it through that file)."""
    match = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", display or "")
    return bool(match) and os.path.exists("/tmp/.X11-unix/X%s" % match.group(1))


def _display_taken(n):
    return os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n)


def start_xvfb(log=None):
    """An Xvfb on a display number nobody uses, waited for until its socket
    is there; (Popen, ":N"). Another process may take the same free number at
    the same moment: Xvfb then fails and the next number is tried."""
    for n in DISPLAYS:
        if _display_taken(n):
            continue
        p = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", SCREEN, "-nolisten", "tcp"],
                             stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT,
                             start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists("/tmp/.X11-unix/X%d" % n):
            if p.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        else:
            return p, ":%d" % n
        stop_pid(p.pid)
        p.wait()
    raise RuntimeError("no free X display in %d-%d" % (DISPLAYS[0], DISPLAYS[-1]))


def stop_pid(pid, timeout=5):
    """Ends one process that we started, by its pid: SIGTERM, then SIGKILL."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:  # not our child: wait for it to go
            done = 0 if os.path.exists("/proc/%d" % pid) else pid
        if done:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# -- the prefix ---------------------------------------------------------------------

def make_prefix(env, log=None):
    """A new prefix at env's WINEPREFIX (whatever was there goes)."""
    shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
    subprocess.run(["wineboot", "-i"], env=_environ(env), stdout=log or subprocess.DEVNULL,
                   stderr=subprocess.STDOUT, check=True, timeout=300)
    wait_wineserver(env)


def wait_wineserver(env, kill=False):
    """Waits until the prefix's wineserver has ended (after ending it, with
    kill): its registry is then on disk."""
    commands = (["wineserver", "-k"], ["wineserver", "-w"]) if kill else (["wineserver", "-w"],)
    for argv in commands:
        try:
            subprocess.run(argv, env=_environ(env), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        except subprocess.TimeoutExpired:
            pass


def managed_windows(env):
    """The prefix's X11 driver setting Managed ("Y", "N"), or None when unset,
    as the registry file on disk has it (the wineserver writes it when it
    ends: wait_wineserver first)."""
    path = os.path.join(env["WINEPREFIX"], "user.reg")
    if not os.path.exists(path):
        return None
    section = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("["):
                section = line[1:line.index("]")] if "]" in line else None
            elif section == r"Software\\Wine\\X11 Driver":
                match = re.match(r'"Managed"="([^"]*)"', line)
                if match:
                    return match.group(1)
    return None


def set_managed_windows(env, managed):
    """Managed windows (the default, for a desktop with a window manager) or
    unmanaged ones (for Xvfb: a window then closes at once instead of after
    Wine's 2 s wait for a window manager that never answers)."""
    if managed:
        argv = ["wine", "reg", "delete", X11_DRIVER_KEY, "/v", "Managed", "/f"]
    else:
        argv = ["wine", "reg", "add", X11_DRIVER_KEY, "/v", "Managed", "/t", "REG_SZ", "/d",
                "N", "/f"]
    result = subprocess.run(argv, env=_environ(env), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=120)
    if result.returncode != 0 and not managed:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), result.stdout.strip()))
    wait_wineserver(env)


def ensure_prefix(root, env, log=print):
    """Makes the prefix once and keeps it: a prefix whose making finished
    (ROOT/prefix.ready, or a registry and a C: drive from before that file
    existed) stays. A C:\\Zendrel.cfg the user put there survives a remake."""
    prefix = env["WINEPREFIX"]
    ready = os.path.join(root, READY)
    made = os.path.isdir(os.path.join(prefix, "drive_c"))
    if made and (os.path.exists(ready) or os.path.exists(os.path.join(prefix, "user.reg"))):
        if not os.path.exists(ready):
            open(ready, "w").close()
        return
    log("Making the Wine prefix %s (once; it takes a while)" % prefix)
    if os.path.exists(ready):
        os.unlink(ready)
    settings = os.path.join(prefix, "drive_c", "Zendrel.cfg")
    kept = None
    if os.path.exists(settings):
        with open(settings, "rb") as f:
            kept = f.read()
    make_prefix(env)
    if kept is not None:
        with open(settings, "wb") as f:
            f.write(kept)
    open(ready, "w").close()


# -- one test run ---------------------------------------------------------------------

def setup(root):
    """A fresh prefix and an Xvfb for one test run: ROOT/env, ROOT/xvfb.pid,
    ROOT/prefix with unmanaged windows. Whatever an earlier run left in ROOT
    is ended first."""
    root = os.path.abspath(root)
    if os.path.exists(os.path.join(root, "env")):
        cleanup(root)
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "xvfb.log"), "wb") as xlog:
        xvfb, display = start_xvfb(xlog)
    with open(os.path.join(root, "xvfb.pid"), "w") as f:
        f.write("%d\n" % xvfb.pid)
    env = wine_env(os.path.join(root, "prefix"), display)
    write_env(root, env)
    with open(os.path.join(root, "wineboot.log"), "wb") as log:
        make_prefix(env, log)
    set_managed_windows(env, False)
    got = managed_windows(env)
    if got != "N":
        raise RuntimeError("the prefix's X11 driver Managed is %r after setting it to N" % got)
    print("Wine prefix %s ready, display %s, unmanaged windows" % (env["WINEPREFIX"], display))
    return env


def cleanup(root):
    """Ends what setup() started (its wineserver, by prefix, and its Xvfb, by
    pid) and removes the prefix."""
    root = os.path.abspath(root)
    path = os.path.join(root, "env")
    if not os.path.exists(path):
        return
    env = read_env(root)
    wait_wineserver(env, kill=True)
    pid_file = os.path.join(root, "xvfb.pid")
    try:
        with open(pid_file) as f:
            text = f.read().strip()
        if text.isdigit():
            stop_pid(int(text))
        os.unlink(pid_file)
    except FileNotFoundError:
        pass
    shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


@contextlib.contextmanager
def throwaway_prefix(root):
    """setup() and cleanup() around a block: for running tests without CTest's
    wine fixture. Yields the Wine variables."""
    try:
        yield setup(root)
    finally:
        cleanup(root)


@contextlib.contextmanager
def wine_root():
    """The test run's root: VELKIN_WINE_ROOT when CTest's wine fixture (or
    the user) set it; else a throwaway prefix and Xvfb made for the block, in
    a temporary folder, and VELKIN_WINE_ROOT set to it meanwhile. Lets
    `pytest tests/...` run a Wine test on its own."""
    root = os.environ.get("VELKIN_WINE_ROOT")
    if root:
        yield root
        return
    root = tempfile.mkdtemp(prefix="velkin-wine-")
    os.environ["VELKIN_WINE_ROOT"] = root
    try:
        with throwaway_prefix(root):
            yield root
    finally:
        os.environ.pop("VELKIN_WINE_ROOT", None)
        shutil.rmtree(root, ignore_errors=True)


# -- the scripts -------------------------------------------------------------------------

@contextlib.contextmanager
def session(root, log=print):
    """The prefix ROOT/prefix (made once, kept) on a display: $DISPLAY when it
    names a local X server (managed windows, for its window manager), else an
    Xvfb of our own for the block (unmanaged windows). Writes ROOT/env and
    yields the Wine variables."""
    root = os.path.abspath(root)
    os.makedirs(root, exist_ok=True)
    xvfb = None
    try:
        display = os.environ.get("DISPLAY")
        virtual = not local_display(display)
        if virtual:
            xvfb, display = start_xvfb()
            log("No display here: velkin runs on the virtual display %s" % display)
        env = wine_env(os.path.join(root, "prefix"), display)
        ensure_prefix(root, env, log)
        # The prefix is kept between runs, on a desktop one time and on
        # Xvfb another: set it each time.
        set_managed_windows(env, not virtual)
        write_env(root, env)
        yield env
    finally:
        if xvfb is not None:
            stop_pid(xvfb.pid)
            xvfb.wait()


def run(root, argv):
    """argv under ROOT's prefix and display (session()); its exit code."""
    with session(root) as env:
        p = subprocess.Popen(argv, env=_environ(env))
        try:
            return p.wait()
        except KeyboardInterrupt:
            p.send_signal(signal.SIGINT)
            try:
                return p.wait(10)
            except subprocess.TimeoutExpired:
                stop_pid(p.pid)
                return p.wait()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m harness.wine", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=("setup", "cleanup", "prefix", "run"))
    parser.add_argument("root")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="run: the command, after --")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if args.what == "run":
        if not command:
            parser.error("run needs a command after --")
        return run(args.root, command)
    if command:
        parser.error("%s takes no command" % args.what)
    if args.what == "setup":
        setup(args.root)
    elif args.what == "cleanup":
        cleanup(args.root)
    else:
        root = os.path.abspath(args.root)
        os.makedirs(root, exist_ok=True)
        ensure_prefix(root, wine_env(os.path.join(root, "prefix"), os.environ.get("DISPLAY", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
