#!/usr/bin/env python3
"""Shows that the release checks catch what they are there to catch: each
case damages a copy of velkin.exe, or of the release zip, in one way, and the
checks must fail with exactly the expected set of failures (the undamaged
copies with none).

Usage: check_mutants.py --exe velkin.exe --version 1.0 --work DIR
"""

import argparse
import contextlib
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import check_exe  # noqa: E402
import check_zip  # noqa: E402
from pe_file import PeFile, RT_VERSION  # noqa: E402

WIN10 = b"8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"
DESCRIPTION = b"<description>velkin Art-Net universe router</description>"


def replace_once(data, old, new):
    assert len(old) == len(new), (old, new)
    count = data.count(old)
    if count != 1:
        raise AssertionError("%r occurs %d times in the file, wanted once" % (old, count))
    return data.replace(old, new)


def utf16(text):
    return text.encode("utf-16-le")


def fixed_file_version(data, major, minor):
    """Rewrites dwFileVersionMS of VS_FIXEDFILEINFO."""
    pe = PeFile(data)
    version = pe.resources_of_type(RT_VERSION)[0][2]
    signature = struct.pack("<I", 0xFEEF04BD)
    at = data.index(version) + version.index(signature)
    return data[:at + 8] + struct.pack("<I", (major << 16) | minor) + data[at + 12:]


def product_name(data, name):
    """Rewrites the ProductName string (same length), whatever padding
    follows its key."""
    key = utf16("ProductName\0")
    if data.count(key) != 1:
        raise AssertionError("ProductName occurs %d times" % data.count(key))
    at = data.index(key) + len(key)
    while data[at:at + 2] == b"\0\0":
        at += 2
    old = data[at:at + 2 * len(name)]
    if old != utf16("velkin"):
        raise AssertionError("ProductName holds %r" % old)
    return data[:at] + utf16(name) + data[at + 2 * len(name):]


def console_subsystem(data):
    pe_at = struct.unpack_from("<I", data, 0x3C)[0]
    at = pe_at + 24 + 68
    return data[:at] + struct.pack("<H", 3) + data[at + 2:]


EXE_CASES = [
    ("unchanged", lambda d: d, []),
    ("requireAdministrator instead of asInvoker",
     lambda d: replace_once(d, b'level="asInvoker"', b'level="highestAv"'),
     ["requestedExecutionLevel asInvoker, uiAccess false"]),
    ("a dpiAware element",
     lambda d: replace_once(d, DESCRIPTION,
                            b"<dpiAware>true</dpiAware>".ljust(len(DESCRIPTION))),
     ["no dpiAware or dpiAwareness setting"]),
    ("no Windows 10/11 entry",
     lambda d: replace_once(d, WIN10, WIN10[:-1] + b"b"),
     ["supportedOS entries, all known, Windows 10/11 among them"]),
    ("a runtime DLL among the imports",
     lambda d: replace_once(d, b"WS2_32.dll\0", b"libgcc.dll\0"),
     ["no DLL of the compiler's runtime", "only Windows' own DLLs"]),
    ("another ProductName",
     lambda d: product_name(d, "velkix"),
     ["version strings {'ProductName': 'velkin', 'ProductVersion': '%(v)s', "
      "'FileVersion': '%(v)s', 'OriginalFilename': 'velkin.exe'}"]),
    ("FILEVERSION 2.0", lambda d: fixed_file_version(d, 2, 0), ["FILEVERSION %(n)s"]),
    ("console subsystem", console_subsystem, ["GUI subsystem (no console window)"]),
]


def rezip(source, target, change):
    """Copies a zip entry by entry; change(name, data) gives (name, data) or
    None to leave the entry out, and may add entries with extra()."""
    with zipfile.ZipFile(source) as z_in, zipfile.ZipFile(target, "w") as z_out:
        for info in z_in.infolist():
            result = change(info.filename, z_in.read(info))
            if result is not None:
                z_out.writestr(result[0], result[1], zipfile.ZIP_DEFLATED)


ZIP_CASES = [
    ("unchanged", lambda n, d: (n, d), []),
    ("LF line ends in Zendrel.cfg",
     lambda n, d: (n, d.replace(b"\r\n", b"\n") if n == "Zendrel.cfg" else d),
     ["Zendrel.cfg has CR LF line ends only"]),
    ("one line of the guide with a bare LF",
     lambda n, d: (n, d.replace(b"\r\n", b"\n", 1) if n == "README.txt" else d),
     ["README.txt has CR LF line ends only"]),
    ("the guide left out", lambda n, d: None if n == "README.txt" else (n, d),
     ["holds exactly %(entries)s", "README.txt is in the zip"]),
    ("the files in a folder", lambda n, d: ("velkin/" + n, d),
     ["holds exactly %(entries)s", "velkin.exe is in the zip", "Zendrel.cfg is in the zip",
      "README.txt is in the zip"]),
    ("another velkin.exe",
     lambda n, d: (n, d[:-1] + bytes([d[-1] ^ 1]) if n == "velkin.exe" else d),
     ["velkin.exe is the built one, byte for byte"]),
    ("a message box text missing from the guide",
     lambda n, d: (n, d.replace(b'"Socket bind failed"', b'"Socket bind trouble"')
                   if n == "README.txt" else d),
     ["README.txt is its source with CR LF", "guide quotes each of the 7 message texts"]),
]


def quietly(function, *args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = function(*args)
    return result, out.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    names = {"v": args.version, "n": check_exe.version_numbers(args.version),
             "entries": check_zip.ENTRIES, "facts": check_zip.GUIDE_FACTS}
    failed = 0

    def report(kind, case, expected, got, log):
        nonlocal failed
        ok = got == expected
        print("%s: %s %r fails exactly %s (got %s)" % ("ok" if ok else "FAIL", kind, case,
                                                       expected, got))
        if not ok:
            failed += 1
            print(log)

    with open(args.exe, "rb") as f:
        exe = f.read()
    for case, mutate, expected in EXE_CASES:
        path = os.path.join(args.work, "mutant.exe")
        with open(path, "wb") as f:
            f.write(mutate(exe))
        got, log = quietly(check_exe.check, path, args.version,
                           shutil.which("x86_64-w64-mingw32-objdump"))
        report("velkin.exe", case, [e % names for e in expected], got, log)

    good = os.path.join(args.work, "good", "velkin-%s-win64.zip" % args.version)
    subprocess.run([sys.executable, os.path.join(REPO, "packaging", "make_zip.py"),
                    "--exe", args.exe, "--settings", os.path.join(REPO, "examples", "Zendrel.cfg"),
                    "--guide", os.path.join(REPO, "packaging", "README.txt"),
                    "--version", args.version, "--out", good],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    for number, (case, change, expected) in enumerate(ZIP_CASES):
        folder = os.path.join(args.work, "zip%d" % number)
        os.makedirs(folder)
        path = os.path.join(folder, os.path.basename(good))
        rezip(good, path, change)
        got, log = quietly(check_zip.check, path, args.exe, args.version)
        report("zip", case, [e % names for e in expected], got, log)

    renamed = os.path.join(args.work, "velkin-%s-win32.zip" % args.version)
    shutil.copy(good, renamed)
    got, log = quietly(check_zip.check, renamed, args.exe, args.version)
    report("zip", "named win32", ["named velkin-%s-win64.zip" % args.version], got, log)

    print("%d passed, %d failed" % (len(EXE_CASES) + len(ZIP_CASES) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
