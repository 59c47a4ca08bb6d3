#!/usr/bin/env python3
"""Checks what a Windows user gets in velkin.exe, read from the file itself:

- a GUI program for x86-64;
- a VERSIONINFO resource: ProductName "velkin", FileVersion and
  ProductVersion of the CMake project version, in the fixed part and in the
  strings;
- an application manifest (resource 24/1): asInvoker, supportedOS entries up
  to Windows 10/11, no DPI awareness, the assembly version of the project;
- imports from Windows' own DLLs only (a fixed allow-list), never a DLL of the
  compiler's runtime; the import list agrees with what objdump reads.

Usage: check_exe.py velkin.exe --version 1.0 [--objdump PATH]
Prints one line per check with what it found; exits 1 if any check fails.
"""

import argparse
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_file import PeFile, PeError, RT_MANIFEST, RT_VERSION, parse_version_info  # noqa: E402

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
VOS_NT_WINDOWS32 = 0x00040004
VFT_APP = 1

# DLLs that every Windows from 7 on ships in System32.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "ws2_32.dll", "msvcrt.dll", "advapi32.dll",
    "shell32.dll", "comctl32.dll", "comdlg32.dll", "ole32.dll", "oleaut32.dll", "shlwapi.dll",
    "ntdll.dll", "wsock32.dll", "mswsock.dll", "iphlpapi.dll", "version.dll", "uxtheme.dll",
    "winmm.dll", "imm32.dll",
}
# What a MinGW build drags in when it is not linked statically.
RUNTIME_DLL_PREFIXES = ("libgcc", "libstdc++", "libwinpthread", "libssp", "libatomic",
                        "libgomp", "libquadmath")

SUPPORTED_OS = {
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
}
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def version_numbers(text):
    """"1.0" -> (1, 0, 0, 0)."""
    parts = [int(p) for p in text.split(".")]
    if not 1 <= len(parts) <= 4:
        raise ValueError("version %r" % text)
    return tuple(parts + [0] * (4 - len(parts)))


def local(tag):
    return tag.rsplit("}", 1)[-1]


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, what, ok, got):
        print("%s: %s (got %s)" % ("ok" if ok else "FAIL", what, got))
        if not ok:
            self.failures.append(what)


def check_header(pe, checks):
    checks.expect("x86-64 executable", pe.machine == IMAGE_FILE_MACHINE_AMD64,
                  "machine 0x%04x" % pe.machine)
    checks.expect("GUI subsystem (no console window)", pe.subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI,
                  "subsystem %d" % pe.subsystem)


def check_version(pe, version, checks):
    resources = pe.resources_of_type(RT_VERSION)
    checks.expect("exactly one VERSIONINFO resource", len(resources) == 1,
                  "%d: %s" % (len(resources), [(n, l) for n, l, _ in resources]))
    if len(resources) != 1:
        return
    info = parse_version_info(resources[0][2])
    numbers = version_numbers(version)
    checks.expect("FILEVERSION %s" % (numbers,), info["file_version"] == numbers,
                  info["file_version"])
    checks.expect("PRODUCTVERSION %s" % (numbers,), info["product_version"] == numbers,
                  info["product_version"])
    checks.expect("FILEOS VOS_NT_WINDOWS32, FILETYPE VFT_APP",
                  (info["file_os"], info["file_type"]) == (VOS_NT_WINDOWS32, VFT_APP),
                  "0x%x, %d" % (info["file_os"], info["file_type"]))
    tables = info["strings"]
    checks.expect("one StringFileInfo table", len(tables) == 1, sorted(tables))
    strings = next(iter(tables.values()), {})
    wanted = {"ProductName": "velkin", "ProductVersion": version, "FileVersion": version,
              "OriginalFilename": "velkin.exe"}
    got = {key: strings.get(key) for key in wanted}
    checks.expect("version strings %s" % wanted, got == wanted, got)
    table_key = next(iter(tables), "")
    translation = "%04X%04X" % info["translations"][0] if info["translations"] else None
    checks.expect("the string table's language and code page are the Translation entry",
                  translation is not None and table_key.upper() == translation,
                  "table %s, Translation %s" % (table_key, translation))


def check_manifest(pe, version, checks):
    manifests = pe.resources_of_type(RT_MANIFEST)
    checks.expect("exactly one manifest, resource 24/1 (the one a process starts with)",
                  [n for n, _, _ in manifests] == [1], [(n, l) for n, l, _ in manifests])
    if not manifests:
        return
    text = manifests[0][2]
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        checks.expect("manifest is well-formed XML", False, e)
        return
    elements = list(root.iter())
    checks.expect("root element <assembly>", local(root.tag) == "assembly", root.tag)

    levels = [(e.get("level"), e.get("uiAccess")) for e in elements
              if local(e.tag) == "requestedExecutionLevel"]
    checks.expect("requestedExecutionLevel asInvoker, uiAccess false",
                  levels == [("asInvoker", "false")], levels)

    ids = [e.get("Id") for e in elements if local(e.tag) == "supportedOS"]
    checks.expect("supportedOS entries, all known, Windows 10/11 among them",
                  WINDOWS_10 in ids and all(i in SUPPORTED_OS for i in ids)
                  and len(set(ids)) == len(ids),
                  [SUPPORTED_OS.get(i, i) for i in ids])

    dpi = [local(e.tag) for e in elements if local(e.tag).lower() in ("dpiaware", "dpiawareness")]
    checks.expect("no dpiAware or dpiAwareness setting", dpi == [], dpi)

    identity = [(e.get("name"), e.get("version"), e.get("processorArchitecture"))
                for e in elements if local(e.tag) == "assemblyIdentity"]
    wanted = ("velkin", ".".join(str(n) for n in version_numbers(version)), "amd64")
    checks.expect("assemblyIdentity %s" % (wanted,), identity == [wanted], identity)


def objdump_dlls(path, objdump):
    out = subprocess.run([objdump, "-p", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=60, check=True).stdout
    return [line.split("DLL Name:", 1)[1].strip() for line in out.splitlines()
            if "DLL Name:" in line]


def check_imports(pe, path, objdump, checks):
    dlls = pe.imported_dlls() + pe.delay_imported_dlls()
    checks.expect("imports something (the table was read)", len(dlls) > 0, dlls)
    runtime = [d for d in dlls if d.lower().startswith(RUNTIME_DLL_PREFIXES)]
    checks.expect("no DLL of the compiler's runtime", runtime == [], runtime)
    foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
    checks.expect("only Windows' own DLLs", foreign == [], "%s; outside the list: %s"
                  % (dlls, foreign))
    if objdump:
        theirs = objdump_dlls(path, objdump)
        checks.expect("objdump reads the same imports", sorted(theirs) == sorted(dlls), theirs)


def check(path, version, objdump=None):
    """Runs every check on the file; returns the list of failed checks."""
    checks = Checks()
    with open(path, "rb") as f:
        data = f.read()
    try:
        pe = PeFile(data)
        check_header(pe, checks)
        check_version(pe, version, checks)
        check_manifest(pe, version, checks)
        check_imports(pe, path, objdump, checks)
    except (PeError, ValueError, IndexError, KeyError) as e:
        checks.expect("%s is a readable PE file" % path, False, "%s: %s" % (type(e).__name__, e))
    return checks.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe")
    parser.add_argument("--version", required=True, help="the CMake project version")
    parser.add_argument("--objdump", default=shutil.which("x86_64-w64-mingw32-objdump"))
    args = parser.parse_args()
    failures = check(args.exe, args.version, args.objdump)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
