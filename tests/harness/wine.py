"""Wine and X for velkin: the prefixes and displays of the tests, the demo
and the run command.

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

    python3 -m harness.wine setup ROOT     a fresh prefix and an Xvfb: a root of your own,
                                           for VELKIN_WINE_ROOT
    python3 -m harness.wine template ROOT  ROOT/prefix made once, for copies (a test run's)
    python3 -m harness.wine cleanup ROOT   ends that Xvfb and wineserver, removes the prefix
    python3 -m harness.wine copy ROOT -- COMMAND...
                                           COMMAND (e.g. wine TEST.exe) in a copy of
                                           ROOT/prefix on an Xvfb of its own, both removed
                                           after it; its exit code
    python3 -m harness.wine prefix ROOT    makes ROOT/prefix once and keeps it
    python3 -m harness.wine run ROOT -- COMMAND...
                                           COMMAND under ROOT/prefix, on $DISPLAY when it
                                           names a local X server, else on an Xvfb of its own

PYTHONPATH must hold tests/ (CTest and the scripts set it).
"""

import argparse
import contextlib
import fcntl
import os
import re
import shlex
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .wait import poll

X11_DRIVER_KEY = r"HKCU\Software\Wine\X11 Driver"
SCREEN = "1024x768x24"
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


def start_xvfb(log=None, timeout=30):
    """An Xvfb on a display number nobody uses (Xvfb picks it and tells us
    through -displayfd); (Popen, ":N")."""
    read_end, write_end = os.pipe()
    try:
        p = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN,
                              "-nolisten", "tcp"], pass_fds=(write_end,),
                             stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT,
                             start_new_session=True)
        os.close(write_end)
        write_end = None
        text = b""
        deadline = time.monotonic() + timeout
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            text += chunk
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    if not text.strip().isdigit():
        stop_pid(p.pid)
        p.wait()
        raise RuntimeError("Xvfb gave no display within %d s (exit %s)" % (timeout, p.poll()))
    return p, ":%d" % int(text)


def stop_pid(pid, timeout=5):
    """Ends one process that we started, by its pid: SIGTERM, then SIGKILL."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return

    def gone():
        try:
            return os.waitpid(pid, os.WNOHANG)[0] != 0
        except ChildProcessError:  # not our child: wait for it to go
            return not os.path.exists("/proc/%d" % pid)

    if poll(gone, timeout):
        return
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
    (ROOT/prefix.ready) stays. A C:\\Zendrel.cfg the user put there survives
    a remake."""
    prefix = env["WINEPREFIX"]
    ready = os.path.join(root, READY)
    if os.path.exists(ready) and os.path.isdir(os.path.join(prefix, "drive_c")):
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


def template(root):
    """ROOT/prefix with unmanaged windows, made once and kept (ROOT/prefix.ready)
    until cleanup(): the prefix that every Wine test of a run copies
    (copied_prefix()). One process makes it; another that asks meanwhile
    waits for it."""
    root = os.path.abspath(root)
    os.makedirs(root, exist_ok=True)
    prefix = os.path.join(root, "prefix")
    with open(os.path.join(root, "template.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(root, READY)) and os.path.isdir(
                os.path.join(prefix, "drive_c")):
            print("Wine prefix %s ready (made earlier in this run)" % prefix)
            return
        with open(os.path.join(root, "xvfb.log"), "wb") as xlog:
            xvfb, display = start_xvfb(xlog)
        try:
            env = wine_env(prefix, display)
            with open(os.path.join(root, "wineboot.log"), "wb") as log:
                make_prefix(env, log)
            set_managed_windows(env, False)
        finally:
            stop_pid(xvfb.pid)
            xvfb.wait()
        got = managed_windows(env)
        if got != "N":
            raise RuntimeError("the prefix's X11 driver Managed is %r after setting it to N"
                               % got)
        open(os.path.join(root, READY), "w").close()
        print("Wine prefix %s ready, unmanaged windows" % prefix)


def each_step(*steps):
    """Runs every step of a teardown, even when one raises (a test's time
    running out, a signal); then raises the first such exception."""
    first = None
    for step in steps:
        try:
            step()
        except BaseException as e:  # noqa: B902  (the rest must still run)
            if first is None:
                first = e
    if first is not None:
        raise first


def cleanup(root):
    """Ends what setup() or template() started (the wineserver, by prefix,
    and an Xvfb, by pid) and removes the prefix. Every step runs, even when
    an earlier one was cut short."""
    root = os.path.abspath(root)
    path = os.path.join(root, "env")
    prefix = os.path.join(root, "prefix")
    pid_file = os.path.join(root, "xvfb.pid")

    def stop_wineserver():
        if os.path.exists(path):
            wait_wineserver(read_env(root), kill=True)
        elif os.path.isdir(prefix):
            wait_wineserver(wine_env(prefix, ""), kill=True)

    def stop_xvfb():
        try:
            with open(pid_file) as f:
                text = f.read().strip()
        except FileNotFoundError:
            return
        if text.isdigit():
            stop_pid(int(text))
        os.unlink(pid_file)

    def remove():
        target = read_env(root)["WINEPREFIX"] if os.path.exists(path) else prefix
        shutil.rmtree(target, ignore_errors=True)
        for name in ("env", READY):
            try:
                os.unlink(os.path.join(root, name))
            except FileNotFoundError:
                pass

    each_step(stop_wineserver, stop_xvfb, remove)


@contextlib.contextmanager
def copied_prefix(template_root):
    """A root of its own for one test session or test program: a copy of the
    prefix that template() or setup() made in `template_root` (a copy takes
    under a second, a new prefix about 20 s) and an Xvfb of its own, both
    ended and removed after the block. Yields the root."""
    source = os.path.join(os.path.abspath(template_root), "prefix")
    if not os.path.isdir(os.path.join(source, "drive_c")):
        raise RuntimeError("no Wine prefix at %s: run `python3 -m harness.wine template %s`"
                           % (source, template_root))
    # Named after this process, so that what a killed run left is known as
    # such (harness.leftovers).
    root = tempfile.mkdtemp(prefix="velkin-wine-%d-" % os.getpid())
    try:
        # The wineserver's socket is named after the prefix's inode: a copy
        # has a wineserver of its own.
        subprocess.run(["cp", "-a", source, os.path.join(root, "prefix")], check=True,
                       timeout=120)
        with open(os.path.join(root, "xvfb.log"), "wb") as xlog:
            xvfb, display = start_xvfb(xlog)
        with open(os.path.join(root, "xvfb.pid"), "w") as f:
            f.write("%d\n" % xvfb.pid)
        write_env(root, wine_env(os.path.join(root, "prefix"), display))
        yield root
    finally:
        each_step(lambda: cleanup(root), lambda: shutil.rmtree(root, ignore_errors=True))


@contextlib.contextmanager
def wine_root():
    """The root a test session runs in: VELKIN_WINE_ROOT when it is set (a
    root of the user's, from setup); else a copy of the prefix in
    VELKIN_WINE_TEMPLATE (CTest makes that once per run); else a new prefix
    made for the session. VELKIN_WINE_ROOT names it during the block."""
    root = os.environ.get("VELKIN_WINE_ROOT")
    if root:
        yield root
        return
    template_root = os.environ.get("VELKIN_WINE_TEMPLATE")
    made = None
    if not template_root:
        made = tempfile.mkdtemp(prefix="velkin-template-%d-" % os.getpid())
        template(made)
        template_root = made
    try:
        with copied_prefix(template_root) as root:
            os.environ["VELKIN_WINE_ROOT"] = root
            try:
                yield root
            finally:
                os.environ.pop("VELKIN_WINE_ROOT", None)
    finally:
        if made:
            cleanup(made)
            shutil.rmtree(made, ignore_errors=True)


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
        return _wait(subprocess.Popen(argv, env=_environ(env)))


def run_in_copy(template, argv):
    """argv in a copy of the template's prefix (copied_prefix()); its exit
    code. With VELKIN_TEST_SECONDS set (CTest sets it below the test's
    TIMEOUT) argv that runs longer is ended, exit code 124, and the copy is
    removed all the same."""
    seconds = os.environ.get("VELKIN_TEST_SECONDS")
    with copied_prefix(template) as root:
        return _wait(subprocess.Popen(argv, env=_environ(read_env(root))),
                     float(seconds) if seconds else None)


def _wait(p, seconds=None):
    """The exit code of p; Ctrl-C is passed on to it. After `seconds` (None:
    no limit) p is ended and the code is 124."""
    try:
        return p.wait(seconds)
    except subprocess.TimeoutExpired:
        print("%s still running after %g s: ended" % (" ".join(p.args), seconds), flush=True)
        stop_pid(p.pid)
        p.wait()
        return 124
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
    parser.add_argument("what", choices=("setup", "template", "cleanup", "prefix", "run",
                                         "copy"))
    parser.add_argument("root")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="run, copy: the command, after --")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if args.what in ("run", "copy"):
        if not command:
            parser.error("%s needs a command after --" % args.what)
        return (run if args.what == "run" else run_in_copy)(args.root, command)
    if command:
        parser.error("%s takes no command" % args.what)
    if args.what == "setup":
        setup(args.root)
    elif args.what == "template":
        template(args.root)
    elif args.what == "cleanup":
        cleanup(args.root)
    else:
        root = os.path.abspath(args.root)
        os.makedirs(root, exist_ok=True)
        ensure_prefix(root, wine_env(os.path.join(root, "prefix"), os.environ.get("DISPLAY", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
