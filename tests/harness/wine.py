"""The Wine roots of the tests, the demo and the run command: a root
folder holds a prefix (ROOT/prefix), the file ROOT/env with its variables
(wineprefix.py) and, where one was started for it, an Xvfb (ROOT/xvfb.pid).
There are four ways to get one:

    a test run's template    template(): made once per CTest run, never run in
    a test session's root    wine_root(): VELKIN_WINE_ROOT, else a copy of the
                             template (copied_prefix()), else a template made for it
    a root of your own       setup(): a fresh prefix and an Xvfb, for VELKIN_WINE_ROOT
    the scripts' root        session(): ROOT/prefix made once and kept, on $DISPLAY or
                             an Xvfb of its own (scripts/run.sh, scripts/demo.py)

and the same as commands:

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
import shutil
import signal
import subprocess
import sys
import tempfile

from .processes import each_step, stop, stop_pid
from .wineprefix import (READY, SERVER_FOLDER_FILE, environ, ensure_prefix, make_prefix, managed_windows, read_env,
                         set_managed_windows, wait_wineserver, wine_env, write_env)
from .xvfb import local_display, start_xvfb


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
            stop(xvfb)
        got = managed_windows(env)
        if got != "N":
            raise RuntimeError("the prefix's X11 driver Managed is %r after setting it to N"
                               % got)
        open(os.path.join(root, READY), "w").close()
        print("Wine prefix %s ready, unmanaged windows" % prefix)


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
        # Nor the template's folder for that socket (wineprefix.py): each
        # copy's wineserver makes one of its own, removed with it.
        try:
            os.unlink(os.path.join(root, "prefix", SERVER_FOLDER_FILE))
        except FileNotFoundError:
            pass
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
            stop(xvfb)


def run(root, argv):
    """argv under ROOT's prefix and display (session()); its exit code."""
    with session(root) as env:
        return _wait(subprocess.Popen(argv, env=environ(env)))


def run_in_copy(template, argv):
    """argv in a copy of the template's prefix (copied_prefix()); its exit
    code. With VELKIN_TEST_SECONDS set (CTest sets it below the test's
    TIMEOUT) argv that runs longer is ended, exit code 124, and the copy is
    removed all the same."""
    seconds = os.environ.get("VELKIN_TEST_SECONDS")
    with copied_prefix(template) as root:
        return _wait(subprocess.Popen(argv, env=environ(read_env(root))),
                     float(seconds) if seconds else None)


def _wait(p, seconds=None):
    """The exit code of p; Ctrl-C is passed on to it. After `seconds` (None:
    no limit) p is ended and the code is 124."""
    try:
        return p.wait(seconds)
    except subprocess.TimeoutExpired:
        print("%s still running after %g s: ended" % (" ".join(p.args), seconds), flush=True)
        stop(p)
        return 124
    except KeyboardInterrupt:
        p.send_signal(signal.SIGINT)
        try:
            return p.wait(10)
        except subprocess.TimeoutExpired:
            return stop(p)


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
