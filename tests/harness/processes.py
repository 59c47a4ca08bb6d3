"""Processes by pid: ending the ones we started (the one place that does),
finding a Windows program's Linux process, and what /proc says of them.

    stop(popen)                 SIGTERM, then SIGKILL; its exit code
    stop_all(popens)            the same for several at once
    stop_pid(pid)               a process that is not a Popen of ours (an Xvfb
                                from its pid file, one in a dead run's namespace)
    windows_pid(popen, "velkin.exe"), rss_kib(pid), started_at(pid), command_name(pid)
"""

import os
import signal
import subprocess
import time

from .wait import until


def stop_all(processes, timeout=5):
    """Ends processes that we started (Popen), by their pids: SIGTERM to
    all, then SIGKILL to those still running `timeout` seconds later."""
    processes = list(processes)
    for p in processes:
        if p.poll() is None:
            try:
                p.terminate()
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + timeout
    for p in processes:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            try:
                p.kill()
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                pass


def stop(process, timeout=5):
    """Ends one process that we started (a Popen); returns its exit code
    (None when not even SIGKILL ended it within `timeout`)."""
    stop_all([process], timeout)
    return process.returncode


def stop_pid(pid, timeout=5):
    """Ends one process by its pid: SIGTERM, then SIGKILL. True once it is
    gone (reaped when it is our child, else gone from /proc or a zombie)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return True
        if until(lambda: _gone(pid), timeout):
            return True
    return False


def _gone(pid):
    try:
        return os.waitpid(pid, os.WNOHANG)[0] != 0
    except ChildProcessError:  # not our child
        return _state(pid) in (None, "Z")


def pid_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the name (which may hold spaces);
    None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()


def _state(pid):
    fields = _stat_fields(pid)
    return fields[0] if fields else None


def started_at(pid):
    """When a process started, in seconds since the epoch; None when it is gone."""
    fields = _stat_fields(pid)
    try:
        with open("/proc/stat") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    except (OSError, StopIteration):
        return None
    if fields is None:
        return None
    return boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")


def command_name(pid):
    """/proc/PID/comm: the process's name, "" when it is gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def _children():
    """{pid: [child pids]} of every process on the machine, from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = _stat_fields(int(name))
            if fields:
                children.setdefault(int(fields[1]), []).append(int(name))
    return children


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("latin-1")
    except OSError:
        return ""


def windows_pid(process, exe_name, timeout=30):
    """The Linux pid of the Windows program that `process` (a Popen of a
    sandbox's wine()) runs: the process itself or one of its descendants
    whose command line names exe_name. Only processes we started are looked
    at."""
    def find():
        children = _children()
        pending = [process.pid]
        while pending:
            pid = pending.pop()
            if exe_name.lower() in _cmdline(pid).lower():
                return pid
            pending.extend(children.get(pid, []))
        if process.poll() is not None:
            raise RuntimeError("%s ended (exit %s) before it showed up" % (exe_name,
                                                                           process.returncode))
        return None

    found = until(find, timeout)
    if found is None:
        raise RuntimeError("no process running %s under pid %d after %ss"
                           % (exe_name, process.pid, timeout))
    return found


def rss_kib(pid):
    """VmRSS of a process, in KiB, from /proc/PID/status."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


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
