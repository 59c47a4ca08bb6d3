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
test runs side by side leave each other alone.

    python3 -m harness.leftovers          (scripts/test.sh runs it first)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from .wait import poll

NAMESPACE = re.compile(r"vknet(\d+)-\d+[a-z]$")
WORKDIR = re.compile(r"vknet(\d+)-")
ROOT = re.compile(r"velkin-(?:wine|template)-(\d+)-")
# The file in a work folder that VELKIN_NET_KEEP kept on purpose.
KEPT = "KEPT"


def pid_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _run(argv, timeout=60):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          timeout=timeout)


def end_pid(pid, timeout=5):
    """Ends one process by its pid: SIGTERM, then SIGKILL. True once it is gone."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return True
        if poll(lambda: not os.path.exists("/proc/%d" % pid) or _zombie(pid), timeout):
            return True
    return False


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2:].split()[0] == "Z"


def started_at(pid):
    """When a process started, in seconds since the epoch; None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        with open("/proc/stat") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    except (OSError, StopIteration):
        return None
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def dead_namespaces():
    """The sandbox namespaces whose pid no longer exists."""
    result = _run(["ip", "netns", "list"])
    names = [line.split()[0] for line in result.stdout.splitlines() if line.strip()]
    return [name for name in names
            if NAMESPACE.match(name) and not pid_exists(int(NAMESPACE.match(name).group(1)))]


def remove_namespace(name, log=print):
    pids = [int(p) for p in _run(["ip", "netns", "pids", name]).stdout.split() if p.isdigit()]
    for pid in pids:
        end_pid(pid)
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
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        for argv in (["wineserver", "-k"], ["wineserver", "-w"]):
            try:
                subprocess.run(argv, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
            except subprocess.TimeoutExpired:
                pass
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
        if start is not None and _comm(pid) == "Xvfb" and start <= written + 1:
            end_pid(pid)
            ended.append(pid)
    shutil.rmtree(root, ignore_errors=True)
    log("removed Wine root %s%s" % (root, ", ended Xvfb %d" % ended[0] if ended else ""))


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
    return count


def main():
    count = sweep()
    if count:
        print("removed %d things left by test runs that died" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
