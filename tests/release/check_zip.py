#!/usr/bin/env python3
"""Checks the Windows release zip:

- named velkin-VERSION-win64.zip, sound (every CRC right);
- exactly velkin.exe, Zendrel.cfg and README.txt, at the top, in that order;
- velkin.exe is the built one, byte for byte;
- Zendrel.cfg is examples/Zendrel.cfg and README.txt is packaging/README.txt
  (with the version filled in), each with CR LF line ends and no bare LF or
  CR, in ASCII, the guide no wider than 80 columns;
- the guide quotes the example settings file, and names every message box
  text that the program's sources hold, and the facts a user needs
  (C:\\Zendrel.cfg, both addresses, the mask, the port, netsh, ...).

Usage: check_zip.py ZIP --exe velkin.exe --version 1.0 [--repo DIR]
Prints one line per check with what it found; exits 1 if any check fails.
"""

import argparse
import glob
import os
import re
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

ENTRIES = ["velkin.exe", "Zendrel.cfg", "README.txt"]
GUIDE_WIDTH = 80
# Every message box the program can show; the sources are read as well, so a
# new one that the guide does not explain fails the check too.
KNOWN_MESSAGES = [
    "Error opening config file.", "Error reading config file.",
    "Winsock initialization failed", "Socket creation failed", "WSAAsyncSelect failed",
    "Socket bind failed", "Connection to server failed",
]
GUIDE_FACTS = [
    "C:\\Zendrel.cfg", "10.0.0.1", "2.0.0.1", "255.0.0.0", "6454", "netsh interface ipv4",
    "netsh advfirewall", "Private", "ArtPoll", "SubUni", "Net", "6000", "#end",
    "once, when it starts", "10.255.255.255",
]
MESSAGE_CALL = re.compile(r'(?:MessageBoxA\s*\(\s*[^,]+,|ReportCriticalError\s*\()\s*"([^"]+)"')


def source_messages(repo):
    messages = []
    for folder in ("routing", "artnet", "ui"):
        for path in sorted(glob.glob(os.path.join(repo, folder, "*.cpp"))):
            with open(path, encoding="latin-1") as f:
                messages += MESSAGE_CALL.findall(f.read())
    return messages


def line_ends(text):
    """(CR LF count, bare LF count, bare CR count)."""
    crlf = text.count(b"\r\n")
    return crlf, text.count(b"\n") - crlf, text.count(b"\r") - crlf


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, what, ok, got):
        print("%s: %s (got %s)" % ("ok" if ok else "FAIL", what, got))
        if not ok:
            self.failures.append(what)


def check_text(checks, name, got, source):
    """A text entry: CR LF only, ASCII, and the source's text once the line
    ends are taken back to LF."""
    crlf, bare_lf, bare_cr = line_ends(got)
    checks.expect("%s has CR LF line ends only" % name,
                  crlf > 0 and bare_lf == 0 and bare_cr == 0 and got.endswith(b"\r\n"),
                  "%d CR LF, %d bare LF, %d bare CR, ends %r" % (crlf, bare_lf, bare_cr, got[-2:]))
    bad = sorted({b for b in got if b > 0x7E or (b < 0x20 and b not in (0x0A, 0x0D))})
    checks.expect("%s is plain ASCII" % name, bad == [], ["0x%02x" % b for b in bad])
    as_lf = got.replace(b"\r\n", b"\n")
    checks.expect("%s is its source with CR LF" % name, as_lf == source,
                  "%d bytes as LF, source %d bytes" % (len(as_lf), len(source)))


def check_guide(checks, guide, settings, messages, version):
    text = guide.decode("ascii", "replace").replace("\r\n", "\n")
    lines = text.split("\n")
    wide = [(n + 1, len(line)) for n, line in enumerate(lines) if len(line) > GUIDE_WIDTH]
    checks.expect("guide lines fit %d columns" % GUIDE_WIDTH, wide == [],
                  "too wide (line, width): %s" % wide if wide else "widest %d"
                  % max(len(line) for line in lines))
    checks.expect("guide has the version filled in",
                  "@VERSION@" not in text and ("velkin %s" % version) in text,
                  "first line %r" % lines[0])
    missing = [m for m in messages if '"%s"' % m not in text]
    checks.expect("guide quotes each of the %d message texts" % len(messages), missing == [],
                  "missing %s" % missing if missing else "all")
    missing = [fact for fact in GUIDE_FACTS if fact not in text]
    checks.expect("guide names %s" % GUIDE_FACTS, missing == [],
                  "missing %s" % missing if missing else "all")
    # The example, line for line, as an indented block.
    example = settings.decode("ascii").rstrip("\n").split("\n")
    stripped = [line.strip() for line in lines]
    starts = [i for i in range(len(stripped)) if stripped[i:i + len(example)] == example]
    checks.expect("guide shows the example settings file as it is", len(starts) >= 1,
                  "found at line %s" % [s + 1 for s in starts])


def check(zip_path, exe_path, version, repo=REPO):
    checks = Checks()
    wanted_name = "velkin-%s-win64.zip" % version
    checks.expect("named %s" % wanted_name, os.path.basename(zip_path) == wanted_name,
                  os.path.basename(zip_path))
    try:
        archive = zipfile.ZipFile(zip_path)
    except (OSError, zipfile.BadZipFile) as e:
        checks.expect("%s is a zip file" % zip_path, False, e)
        return checks.failures
    with archive:
        names = archive.namelist()
        checks.expect("holds exactly %s" % ENTRIES, names == ENTRIES, names)
        bad = archive.testzip()
        checks.expect("every entry's CRC is right", bad is None, bad or "all right")
        contents = {n: archive.read(n) for n in names}

    missing = [n for n in ENTRIES if n not in contents]
    for name in missing:
        checks.expect("%s is in the zip" % name, False, names)

    with open(exe_path, "rb") as f:
        exe = f.read()
    if "velkin.exe" in contents:
        got = contents["velkin.exe"]
        checks.expect("velkin.exe is the built one, byte for byte", got == exe,
                      "%d bytes, built %d bytes" % (len(got), len(exe)))

    with open(os.path.join(repo, "examples", "Zendrel.cfg"), "rb") as f:
        settings = f.read()
    with open(os.path.join(repo, "packaging", "README.txt"), "rb") as f:
        guide_source = f.read().replace(b"@VERSION@", version.encode("ascii"))
    if "Zendrel.cfg" in contents:
        check_text(checks, "Zendrel.cfg", contents["Zendrel.cfg"], settings)
    if "README.txt" in contents:
        check_text(checks, "README.txt", contents["README.txt"], guide_source)

    messages = source_messages(repo)
    known = [m for m in KNOWN_MESSAGES if m not in messages]
    checks.expect("the sources' message boxes were found", known == [],
                  "%d found; not found: %s" % (len(messages), known))
    if "README.txt" in contents:
        check_guide(checks, contents["README.txt"], settings,
                    sorted(set(messages) | set(KNOWN_MESSAGES)), version)
    return checks.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("zip")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--repo", default=REPO)
    args = parser.parse_args()
    failures = check(args.zip, args.exe, args.version, args.repo)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
