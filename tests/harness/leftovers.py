"""What test runs that died left behind, and its removal.

A test process names what it makes after its own pid: the sandboxes'
namespaces (vknet<pid>-<n>c, -r, -x) and work folders (/tmp/vknet<pid>-*,
captures and Wine logs), the Wine roots it copies or makes
(/tmp/velkin-wine-<pid>-*, /tmp/velkin-template-<pid>-*: a prefix, its
wineserver, an Xvfb whose pid ROOT/xvfb.pid holds). A process that ends
normally, fails or runs out of time removes them itself; one that was
killed (SIGKILL, a machine that lost power) cannot. Whatever is named after
a pid that no longer exists is from such a run, and sweep() removes it:

- a root: its prefix's wineserver is ended (`wineserver -k`, by prefix), its
  Xvfb by pid when that process is still the one the file names (an Xvfb
  that started no later than the file was written), the folder removed;
- a namespace: every process inside it (`ip netns pids`, velkin, the
  wineserver, tcpdump, olad, loadgen) ended by pid, the namespace deleted;
- a work folder: removed, unless VELKIN_NET_KEEP kept it (a file KEPT in it).

Nothing named after a live pid is touched, nor anything named otherwise: two
test runs side by side leave each other alone. Besides, Wine's own folders
for its wineservers' sockets (wine-XXXXXX in /tmp, wineprefix.py), which a
session removes when its wineserver has ended, are removed when a killed
run left them: any of this user's in which no wineserver runs (none holds
its lock) and nothing changed for SERVER_FOLDER_AGE seconds. Wine makes
such a folder again when a prefix that named it starts a wineserver.

    python3 -m harness.leftovers          (scripts/test.sh runs it first)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from .processes import command_name, pid_exists, started_at, stop_pid
from .wineprefix import SERVER_FOLDER, server_folder_bases, server_running_in, stop_wineserver

NAMESPACE = re.compile(r"vknet(\d+)-\d+[a-z]$")
WORKDIR = re.compile(r"vknet(\d+)-")
ROOT = re.compile(r"velkin-(?:wine|template)-(\d+)-")
# The file in a work folder that VELKIN_NET_KEEP kept on purpose.
KEPT = "KEPT"


# A Wine server folder is left alone for this long after its last change:
# a wineserver starting makes the folder before it takes its lock.
SERVER_FOLDER_AGE = 60


def _run(argv, timeout=60):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          timeout=timeout)


def dead_namespaces():
    """The sandbox namespaces whose pid no longer exists."""
    result = _run(["ip", "netns", "list"])
    names = [line.split()[0] for line in result.stdout.splitlines() if line.strip()]
    return [name for name in names
            if NAMESPACE.match(name) and not pid_exists(int(NAMESPACE.match(name).group(1)))]


def remove_namespace(name, log=print):
    pids = [int(p) for p in _run(["ip", "netns", "pids", name]).stdout.split() if p.isdigit()]
    for pid in pids:
        stop_pid(pid)
    _run(["ip", "netns", "del", name])
    log("removed namespace %s%s" % (name, ", ended pids %s" % " ".join(map(str, pids))
                                    if pids else ""))


def _dead_entries(pattern, tmp):
    try:
        names = sorted(os.listdir(tmp))
    except OSError:
        return []
    found = []
    for name in names:
        match = pattern.match(name)
        path = os.path.join(tmp, name)
        if match and os.path.isdir(path) and not os.path.islink(path) \
                and not pid_exists(int(match.group(1))):
            found.append(path)
    return found


def remove_root(root, log=print):
    """Ends a dead run's Wine root's wineserver and Xvfb and removes it."""
    prefix = os.path.join(root, "prefix")
    ended = []
    if os.path.isdir(prefix):
        stop_wineserver({"WINEPREFIX": prefix, "WINEDEBUG": "-all"})
    pid_file = os.path.join(root, "xvfb.pid")
    try:
        with open(pid_file) as f:
            text = f.read().strip()
        written = os.path.getmtime(pid_file)
    except OSError:
        text, written = "", 0
    if text.isdigit():
        pid = int(text)
        start = started_at(pid)
        # The file is written once Xvfb is up: a process under that pid that
        # started later is another one.
        if start is not None and command_name(pid) == "Xvfb" and start <= written + 1:
            stop_pid(pid)
            ended.append(pid)
    shutil.rmtree(root, ignore_errors=True)
    log("removed Wine root %s%s" % (root, ", ended Xvfb %d" % ended[0] if ended else ""))


def dead_server_folders(now=None):
    """Wine's server folders (wine-XXXXXX, wineprefix.py) of this user in
    which no wineserver runs, unchanged for SERVER_FOLDER_AGE seconds."""
    now = time.time() if now is None else now
    found = []
    for base in server_folder_bases():
        try:
            names = sorted(os.listdir(base))
        except OSError:
            continue
        for name in names:
            folder = os.path.join(base, name)
            if not SERVER_FOLDER.match(name) or os.path.islink(folder) \
                    or not os.path.isdir(folder):
                continue
            try:
                entries = [os.path.join(folder, e) for e in os.listdir(folder)]
                changed = max([os.lstat(folder).st_mtime] + [os.lstat(e).st_mtime
                                                            for e in entries])
                mine = os.lstat(folder).st_uid == os.getuid()
            except OSError:
                continue
            if mine and now - changed >= SERVER_FOLDER_AGE and not server_running_in(folder):
                found.append(folder)
    return found


def sweep(tmp=None, log=print):
    """Removes what dead runs left (module docstring); returns how many
    things it removed."""
    tmp = tmp or tempfile.gettempdir()
    count = 0
    # The prefixes first: their wineservers end their Wine processes,
    # in the namespaces too.
    for root in _dead_entries(ROOT, tmp):
        remove_root(root, log)
        count += 1
    for name in dead_namespaces():
        remove_namespace(name, log)
        count += 1
    for path in _dead_entries(WORKDIR, tmp):
        if os.path.exists(os.path.join(path, KEPT)):
            continue
        shutil.rmtree(path, ignore_errors=True)
        log("removed work folder %s" % path)
        count += 1
    # Last, the wineservers being ended: the folders of their sockets.
    for folder in dead_server_folders():
        shutil.rmtree(folder, ignore_errors=True)
        log("removed Wine server folder %s" % folder)
        count += 1
    return count


def main():
    count = sweep()
    if count:
        print("removed %d things left by test runs that died" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
