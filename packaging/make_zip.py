#!/usr/bin/env python3
"""Packs the Windows release zip: velkin.exe, the example Zendrel.cfg and the
users' guide README.txt, side by side at the top of the archive. The two text
files get CR LF line ends (Windows users open them in Notepad); the guide's
@VERSION@ becomes the version.

Usage: make_zip.py --exe velkin.exe --settings examples/Zendrel.cfg
                   --guide packaging/README.txt --version 1.0 --out velkin-1.0-win64.zip

Entries are dated SOURCE_DATE_EPOCH when it is set, else the newest input's
modification time, so that the same inputs give the same archive.
"""

import argparse
import os
import sys
import time
import zipfile


def crlf(text):
    """LF or CR LF line ends -> CR LF, and a last line that ends."""
    text = text.replace(b"\r\n", b"\n")
    if text and not text.endswith(b"\n"):
        text += b"\n"
    return text.replace(b"\n", b"\r\n")


def entry(name, stamp):
    info = zipfile.ZipInfo(name, date_time=time.gmtime(stamp)[:6])
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 0  # MS-DOS attributes: what Windows' own zip tools write
    info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
    return info


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--settings", required=True)
    parser.add_argument("--guide", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    inputs = (args.exe, args.settings, args.guide)
    stamp = os.environ.get("SOURCE_DATE_EPOCH")
    stamp = int(stamp) if stamp else int(max(os.path.getmtime(p) for p in inputs))
    # The zip format cannot date anything before 1980.
    stamp = max(stamp, 315532800)

    with open(args.exe, "rb") as f:
        exe = f.read()
    with open(args.settings, "rb") as f:
        settings = crlf(f.read())
    with open(args.guide, "rb") as f:
        guide = crlf(f.read().replace(b"@VERSION@", args.version.encode("ascii")))

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    partial = args.out + ".part"
    with zipfile.ZipFile(partial, "w") as z:
        z.writestr(entry("velkin.exe", stamp), exe)
        z.writestr(entry("Zendrel.cfg", stamp), settings)
        z.writestr(entry("README.txt", stamp), guide)
    os.replace(partial, args.out)
    print("Wrote %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
