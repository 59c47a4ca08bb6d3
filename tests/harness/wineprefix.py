"""A Wine prefix and its wineserver: the variables every Wine process of it
gets, the file ROOT/env that holds them, making the prefix, its X11 driver's
Managed setting, ending its wineserver and removing the folder of its
socket.

A root folder holds the prefix (ROOT/prefix) and a file ROOT/env with the
variables every Wine process of it gets, as shell `export` lines (run.sh and
the Windows test executables source it; read_env() reads it):

    export WINEPREFIX="ROOT/prefix"
    export WINEDEBUG=-all
    export DISPLAY=:N
    export WINEDLLOVERRIDES="mscoree,mshtml="

On a virtual display (Xvfb, no window manager) Wine's X11 driver waits about
2 s for every window that closes unless its windows are unmanaged; the prefix
then gets HKCU\\Software\\Wine\\X11 Driver, Managed = "N", and a close takes
about 50 ms. On a real desktop the window manager's default (managed) stays.
"""

import fcntl
import os
import re
import shlex
import shutil
import subprocess

X11_DRIVER_KEY = r"HKCU\Software\Wine\X11 Driver"
ENV_KEYS = ("WINEPREFIX", "WINEDEBUG", "DISPLAY", "WINEDLLOVERRIDES")
READY = "prefix.ready"


def wine_env(prefix, display):
    """The variables of every Wine process of `prefix` on `display`."""
    return {"WINEPREFIX": os.path.abspath(prefix), "WINEDEBUG": "-all", "DISPLAY": display,
            "WINEDLLOVERRIDES": "mscoree,mshtml="}


def environ(env):
    full = dict(os.environ)
    full.update(env)
    return full


def write_env(root, env):
    with open(os.path.join(root, "env"), "w") as f:
        for key in ENV_KEYS:
            f.write("export %s=%s\n" % (key, shlex.quote(env[key])))


def read_env(root=None):
    """The variables ROOT/env sets, {name: value} (ROOT: VELKIN_WINE_ROOT by
    default); raises when it is missing or lacks WINEPREFIX or DISPLAY.
    WINEDEBUG is -all unless it says otherwise."""
    root = root or os.environ.get("VELKIN_WINE_ROOT")
    if not root:
        raise RuntimeError("VELKIN_WINE_ROOT is not set: run tests/wine/setup.sh ROOT first")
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
    for key in ("WINEPREFIX", "DISPLAY"):
        if key not in env:
            raise RuntimeError("%s does not set %s" % (path, key))
    env.setdefault("WINEDEBUG", "-all")
    return env


def make_prefix(env, log=None):
    """A new prefix at env's WINEPREFIX (whatever was there goes)."""
    shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
    subprocess.run(["wineboot", "-i"], env=environ(env), stdout=log or subprocess.DEVNULL,
                   stderr=subprocess.STDOUT, check=True, timeout=300)
    wait_wineserver(env)


def wait_wineserver(env, kill=False, timeout=60):
    """Waits until the prefix's wineserver has ended (after ending it, with
    kill): its registry is then on disk, and the folder of its socket is
    removed (remove_server_folder())."""
    commands = (["wineserver", "-k"], ["wineserver", "-w"]) if kill else (["wineserver", "-w"],)
    for argv in commands:
        try:
            subprocess.run(argv, env=environ(env), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
    remove_server_folder(env["WINEPREFIX"])


def stop_wineserver(env, timeout=30):
    """Ends the prefix's wineserver and waits until it is gone, then removes
    the folder of its socket."""
    wait_wineserver(env, kill=True, timeout=timeout)


# -- the wineserver's folder ------------------------------------------------------------
#
# Debian's Wine 8 puts a prefix's wineserver socket in a folder of its own,
# made with mkdtemp in /run/user/UID when that is there, else in $TMPDIR or
# /tmp: wine-XXXXXX/server-DEV-INODE (the prefix's device and inode, in
# hex), holding `socket` and `lock`, which the wineserver holds a lock on
# while it runs. The prefix's file `wineserver` names the folder
# (wine-XXXXXX), and a later wineserver of the prefix uses it again, making
# it anew when it is gone. The wineserver leaves the folder behind when it
# ends: remove_server_folder() removes it once no wineserver holds a lock
# in it.

SERVER_FOLDER_FILE = "wineserver"
SERVER_FOLDER = re.compile(r"wine-[A-Za-z0-9]{6}$")


def server_folder_bases():
    """Where Debian's Wine makes the folders, as far as they exist."""
    bases = ["/run/user/%d" % os.getuid(), os.environ.get("TMPDIR"), "/tmp"]
    seen = []
    for base in bases:
        if base and os.path.isdir(base) and base not in seen:
            seen.append(base)
    return seen


def server_running_in(folder):
    """Whether a wineserver holds the lock of one of the server folders in
    `folder` (a wine-XXXXXX folder)."""
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        lock = os.path.join(folder, name, "lock")
        try:
            fd = os.open(lock, os.O_RDWR)
        except OSError:
            continue
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return True
        finally:
            os.close(fd)  # closing the file gives back a lock taken here
    return False


def remove_server_folder(prefix):
    """Removes the folder of the prefix's wineserver socket (named by
    PREFIX/wineserver) once no wineserver runs in it; returns its path, or
    None when there was none to remove."""
    try:
        with open(os.path.join(prefix, SERVER_FOLDER_FILE)) as f:
            name = f.read().strip()
    except OSError:
        return None
    if not SERVER_FOLDER.match(name):
        return None
    for base in server_folder_bases():
        folder = os.path.join(base, name)
        if os.path.isdir(folder) and not os.path.islink(folder) \
                and os.stat(folder).st_uid == os.getuid() and not server_running_in(folder):
            shutil.rmtree(folder, ignore_errors=True)
            return folder
    return None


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
    result = subprocess.run(argv, env=environ(env), stdout=subprocess.PIPE,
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
