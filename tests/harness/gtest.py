"""A GoogleTest program of ours under a sandbox's Wine, judged by its XML
report: every case that ran passed, and it ended with exit code 0.

GoogleTest reads GTEST_FILTER from the environment, which Wine passes on:
`GTEST_FILTER='Window.AboutBox*' ctest --preset windows -R '^ui_window$'` runs
those cases alone. Every run's filter and the cases that ran are listed at
the end of pytest's summary (RUNS, tests/conftest.py), also when they pass.
"""

import os
import subprocess
import xml.etree.ElementTree as ElementTree

# Wine's own start-up notes, not the program's output.
WINE_NOTES = ("wine32 is missing", "multiarch needs", "dpkg --add-architecture",
              "apt-get install wine32")


# (program, filter, cases that ran, cases that failed) of each run, for the
# summary.
RUNS = []


def run(sb, exe, gtest_filter=None, env=None, limit=180):
    """Runs `exe` (with --gtest_filter when given) inside the sandbox's
    router namespace and asserts that it passed; returns the names of the
    cases that ran."""
    name = os.path.splitext(os.path.basename(exe))[0]
    report = os.path.join(sb.workdir, name + ".xml")
    log = os.path.join(sb.workdir, name + ".log")
    args = ["--gtest_output=xml:Z:" + report.replace("/", "\\")]
    if gtest_filter:
        args.append("--gtest_filter=" + gtest_filter)
    with open(log, "wb") as out:
        p = sb.wine(exe, *args, stdout=out, stderr=subprocess.STDOUT, env=env or {})
        try:
            code = p.wait(limit)
        except subprocess.TimeoutExpired:
            sb.stop(p)
            code = "timeout after %d s" % limit
    with open(log, "rb") as f:
        output = "\n".join(line for line in f.read().decode("latin-1").splitlines()
                           if not any(note in line for note in WINE_NOTES))
    print(output)
    assert os.path.exists(report), "%s wrote no report; exit %s" % (name, code)
    failed, ran = {}, []
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        if case.get("result") == "suppressed":
            continue  # left out by the filter
        case_name = "%s.%s" % (case.get("classname"), case.get("name"))
        ran.append(case_name)
        messages = [f.get("message", "") for f in case.iter("failure")]
        if messages or case.get("status") != "run" or case.get("result") not in (None,
                                                                                 "completed"):
            failed[case_name] = messages or ["not run: %s/%s" % (case.get("status"),
                                                                 case.get("result"))]
    RUNS.append((name, gtest_filter or os.environ.get("GTEST_FILTER") or "*", ran,
                 sorted(failed)))
    assert ran, "%s ran no test case (filter %s); exit %s" % (name, gtest_filter, code)
    assert not failed, "\n\n".join("%s:\n%s" % (n, "\n".join(m)) for n, m in failed.items())
    assert code == 0, "%s: exit %s" % (name, code)
    return ran
