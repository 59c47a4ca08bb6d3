#!/usr/bin/env python3
"""Runs velkin_endpoints_test.exe under Wine inside sandboxes that fit its
tests: a full one (10.0.0.1 and 2.0.0.1, datagrams arriving at both), one
whose router lacks 10.0.0.1, and one whose wineserver may hold only 1024
files. Exits non-zero when any run fails, or when a run's tests did not all
run.

    VELKIN_WINE_ROOT=build/<you>-wine python3 tests/net/endpoints_driver.py \\
        build/windows/tests/net/velkin_endpoints_test.exe
"""

import os
import re
import subprocess
import sys

from harness.netcase import PEER, dmx
from harness.sandbox import Sandbox

RUN_LIMIT = 120


def run_exe(sb, exe, gtest_filter):
    """Runs the tests the filter names (each must run and pass); returns the
    exit code, or a description of what went wrong."""
    log = os.path.join(sb.workdir, "endpoints.log")
    with open(log, "wb") as out:
        p = sb.wine(exe, "--gtest_filter=" + gtest_filter, stdout=out, stderr=subprocess.STDOUT)
        try:
            code = p.wait(RUN_LIMIT)
        except subprocess.TimeoutExpired:
            code = "timeout after %ds" % RUN_LIMIT
    with open(log, "rb") as f:
        text = f.read().decode("latin-1")
    # Wine's own start-up notes are not the test's output.
    print("\n".join(line for line in text.splitlines() if "wine32 is missing" not in line
                    and "multiarch needs" not in line and "dpkg --add-architecture" not in line
                    and "apt-get install wine32" not in line), flush=True)
    wanted = len(gtest_filter.split(":"))
    passed = re.search(r"\[  PASSED  \] (\d+) test", text)
    if code == 0 and (not passed or int(passed.group(1)) != wanted):
        return "0, but %s of %d test(s) passed" % (passed.group(1) if passed else "none", wanted)
    return code


def traffic(sb, ns, source, to):
    """Datagrams every 0.1 s for at most 60 s, ended by the sandbox."""
    path = os.path.join(sb.workdir, "traffic-%s.bin" % to.replace(":", "_"))
    with open(path, "wb") as f:
        f.write(dmx(1, 24))
    return sb.exec(ns, [sys.executable, PEER, "send", "--file", path, "--source", source,
                        "--to", to, "--repeat", "600", "--interval", "0.1"],
                   stdout=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: endpoints_driver.py velkin_endpoints_test.exe")
    exe = sys.argv[1]
    results = []

    with Sandbox(receivers=("2.0.0.10",)) as sb:
        traffic(sb, sb.ns_controller, "10.0.0.2:6454", "10.0.0.1:6454")
        traffic(sb, sb.ns_receivers, "2.0.0.10:6454", "2.0.0.1:6454")
        results.append(("full sandbox", run_exe(
            sb, exe, "Endpoints.OpenedByTheWindowAndClosedBeforeItQuits")))

    with Sandbox(receivers=("2.0.0.10",), receive_address=False) as sb:
        results.append(("router without 10.0.0.1", run_exe(
            sb, exe, "Endpoints.BindFailureIsReportedAndTheWindowStillOpens")))

    # A wineserver that may hold only so many files: sockets run out.
    with Sandbox(receivers=("2.0.0.10",), wineserver_nofile=1024) as sb:
        results.append(("wineserver out of files", run_exe(
            sb, exe, "Endpoints.SocketCreationFailureIsReportedAndTheWindowStillOpens")))

    failed = 0
    for name, code in results:
        ok = code == 0
        failed += not ok
        print("%s %s: exit %s" % ("PASS" if ok else "FAIL", name, code), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
