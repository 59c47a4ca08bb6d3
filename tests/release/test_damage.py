"""The release checks catch what they are there to catch. Each case damages a
copy of velkin.exe, or of the release zip, in one way, runs the real checks
(test_exe.py or test_zip.py, in a pytest of their own) on the copy, and wants
exactly the named checks to fail and every other one to pass; the undamaged
copies pass whole.
"""

import fnmatch
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pefile
import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]

RT = pefile.RESOURCE_TYPE
WIN10 = b"8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"
DESCRIPTION = b"<description>velkin Art-Net universe router</description>"
MANIFEST_CHECKS = "test_*manifest*"


def utf16(text):
    return text.encode("utf-16-le")


# Damage to velkin.exe, each a function of (pe, data) that changes pefile's
# structures (written back by pe.write) or the bytes of one resource.

def resource_span(pe, type_id, name_id):
    """(file offset, size) of the one language of resource type_id/name_id."""
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            if name.id == name_id:
                [language] = name.directory.entries
                return (pe.get_offset_from_rva(language.data.struct.OffsetToData),
                        language.data.struct.Size)
    raise AssertionError("no resource %d/%d" % (type_id, name_id))


def in_resource(type_id, name_id, old, new):
    """Replaces old, found once in the resource, by new of the same length."""
    assert len(old) == len(new), (old, new)

    def damage(pe, data):
        start, size = resource_span(pe, type_id, name_id)
        resource = bytes(data[start:start + size])
        assert resource.count(old) == 1, "%r occurs %d times" % (old, resource.count(old))
        at = start + resource.index(old)
        data[at:at + len(old)] = new
    return damage


def version_string(key, value):
    """Gives the version resource's string `key` another value, no longer
    than the old one (pe.write writes the strings back in place)."""
    def damage(pe, data):
        [table] = [t for info in pe.FileInfo for e in info if e.Key == b"StringFileInfo"
                   for t in e.StringTable]
        assert len(value) <= len(table.entries[key.encode()])
        table.entries[key.encode()] = value.encode()
    return damage


def header(structure, field, value):
    """Sets a field of the file or optional header."""
    def damage(pe, data):
        setattr(getattr(pe, structure), field, value)
    return damage


def fixed_file_version(major, minor):
    def damage(pe, data):
        pe.VS_FIXEDFILEINFO[0].FileVersionMS = (major << 16) | minor
    return damage


def manifest_type(type_id):
    """Files the manifest under another resource type: Windows no longer
    finds it."""
    def damage(pe, data):
        [kind] = [k for k in pe.DIRECTORY_ENTRY_RESOURCE.entries if k.id == RT["RT_MANIFEST"]]
        kind.struct.Name = type_id
    return damage


def imported_dll(old, new):
    """Renames an imported DLL in place, in the import table's name."""
    assert len(old) == len(new)

    def damage(pe, data):
        [entry] = [d for d in pe.DIRECTORY_ENTRY_IMPORT if d.dll == old]
        at = pe.get_offset_from_rva(entry.struct.Name)
        assert data[at:at + len(old)] == old
        data[at:at + len(new)] = new
    return damage


def icon_pixel(pe, data):
    start, size = resource_span(pe, RT["RT_ICON"], 1)
    data[start + size - 1] ^= 1


def unchanged(pe, data):
    pass


EXE_CASES = [
    ("unchanged", unchanged, []),
    ("fileversion-2.0", fixed_file_version(2, 0),
     ["test_fixed_version[FileVersion]", "test_resources"]),
    ("productversion-string-2.0", version_string("ProductVersion", "2.0"),
     ["test_version_strings", "test_resources"]),
    ("another-productname", version_string("ProductName", "velkix"),
     ["test_version_strings", "test_resources"]),
    ("no-manifest", manifest_type(25), [MANIFEST_CHECKS, "test_resources"]),
    ("elevation-asked-for",
     in_resource(RT["RT_MANIFEST"], 1, b'level="asInvoker"', b'level="highestAv"'),
     ["test_manifest_execution_level", "test_resources"]),
    ("dpi-aware",
     in_resource(RT["RT_MANIFEST"], 1, DESCRIPTION,
                 b"<dpiAware>true</dpiAware>".ljust(len(DESCRIPTION))),
     ["test_manifest_no_dpi_awareness", "test_resources"]),
    ("no-windows-10",
     in_resource(RT["RT_MANIFEST"], 1, WIN10, WIN10[:-1] + b"b"),
     ["test_manifest_supported_os", "test_resources"]),
    ("runtime-dll", imported_dll(b"WS2_32.dll", b"libgcc.dll"),
     ["test_no_compiler_runtime_dll", "test_only_windows_dlls"]),
    ("foreign-dll", imported_dll(b"WS2_32.dll", b"zlib32.dll"),
     ["test_only_windows_dlls"]),
    ("console-subsystem", header("OPTIONAL_HEADER", "Subsystem", 3), ["test_gui_subsystem"]),
    ("arm64", header("FILE_HEADER", "Machine", 0xAA64),
     ["test_amd64", "test_resources", "test_imports_were_read", "test_no_compiler_runtime_dll",
      "test_only_windows_dlls", "test_pefile_reads_the_same_imports"]),
    ("menu-text", in_resource(RT["RT_MENU"], 109, utf16("E&xit"), utf16("E&xot")),
     ["test_resources"]),
    ("alt-bang-for-alt-question",
     in_resource(RT["RT_ACCELERATOR"], 109, b"\x10\x00?\x00\x68\x00", b"\x10\x00!\x00\x68\x00"),
     ["test_resources"]),
    ("ctrl-slash-for-alt-slash",
     in_resource(RT["RT_ACCELERATOR"], 109, b"\x90\x00/\x00", b"\x88\x00/\x00"),
     ["test_resources"]),
    ("about-caption",
     in_resource(RT["RT_DIALOG"], 103, utf16("About\0"), utf16("Abort\0")), ["test_resources"]),
    ("class-name", in_resource(RT["RT_STRING"], 7, utf16("VELKIN"), utf16("VELKIM")),
     ["test_resources"]),
    ("icon-pixel", icon_pixel, ["test_resources"]),
]


# Damage to the zip, each a function of (good zip, damaged zip to write).

def entries(change):
    """Copies the zip entry by entry; change(name, data) gives the entry's new
    (name, data), or None to leave it out."""
    def damage(source, target):
        with zipfile.ZipFile(source) as z_in, zipfile.ZipFile(target, "w") as z_out:
            for info in z_in.infolist():
                result = change(info.filename, z_in.read(info))
                if result is not None:
                    z_out.writestr(result[0], result[1], zipfile.ZIP_DEFLATED)
    return damage


def in_entry(entry, old, new, count=-1):
    return entries(lambda n, d: (n, d.replace(old, new, count) if n == entry else d))


def reversed_order(source, target):
    with zipfile.ZipFile(source) as z_in, zipfile.ZipFile(target, "w") as z_out:
        for info in reversed(z_in.infolist()):
            z_out.writestr(info.filename, z_in.read(info), zipfile.ZIP_DEFLATED)


GUIDE_CHECKS = ["*[README.txt]", "test_guide_*"]
ZIP_CASES = [
    ("unchanged", entries(lambda n, d: (n, d)), []),
    ("lf-in-settings", in_entry("Zendrel.cfg", b"\r\n", b"\n"),
     ["test_crlf_line_ends[Zendrel.cfg]"]),
    ("one-bare-lf-in-guide", in_entry("README.txt", b"\r\n", b"\n", 1),
     ["test_crlf_line_ends[README.txt]"]),
    ("latin1-in-settings", in_entry("Zendrel.cfg", b"#end", b"#\xe9nd"),
     ["test_plain_ascii[Zendrel.cfg]", "test_is_its_source[Zendrel.cfg]"]),
    ("no-guide", entries(lambda n, d: None if n == "README.txt" else (n, d)),
     ["test_entries"] + GUIDE_CHECKS),
    ("in-a-folder", entries(lambda n, d: ("velkin/" + n, d)),
     ["test_entries", "test_exe_is_the_built_one", "*[Zendrel.cfg]"] + GUIDE_CHECKS),
    ("another-order", reversed_order, ["test_entries"]),
    ("another-exe",
     entries(lambda n, d: (n, d[:-1] + bytes([d[-1] ^ 1]) if n == "velkin.exe" else d)),
     ["test_exe_is_the_built_one"]),
    ("message-missing-from-guide",
     in_entry("README.txt", b'"Socket bind failed"', b'"Socket bind trouble"'),
     ["test_is_its_source[README.txt]", "test_guide_quotes_every_message"]),
    ("guide-line-too-wide", in_entry("README.txt", b"\r\n", b" " * 90 + b"\r\n", 1),
     ["test_is_its_source[README.txt]", "test_guide_fits_the_width"]),
]


def run_checks(test_file, env, work):
    """{test name: "passed", "failed", "error" or "skipped"} of one pytest run."""
    report = work / ("%s.xml" % test_file.stem)
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "--junitxml", str(report), str(test_file)],
                          env={**os.environ, **env}, capture_output=True, text=True, timeout=120)
    assert done.returncode in (0, 1), "pytest ended %d:\n%s%s" % (done.returncode, done.stdout,
                                                                   done.stderr)
    outcomes = {}
    for case in ET.parse(report).iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        outcomes[case.get("name")] = {"failure": "failed"}.get(kinds[0], kinds[0]) \
            if kinds else "passed"
    return outcomes, done.stdout


def named(name, pattern):
    """Whether the pattern names the check: * stands for anything, brackets
    are the parameters' own."""
    return fnmatch.fnmatchcase(name, pattern.replace("[", "[[]"))


def check_outcomes(outcomes, log, expected):
    """Exactly the checks that the patterns name fail; all others pass."""
    unmatched = [p for p in expected if not any(named(name, p) for name in outcomes)]
    assert unmatched == [], "patterns that name no check: %s" % unmatched
    wanted = {name: "failed" if any(named(name, p) for p in expected) else "passed"
              for name in outcomes}
    wrong = {name: "%s, wanted %s" % (got, wanted[name])
             for name, got in outcomes.items() if got != wanted[name]}
    assert wrong == {}, "checks that did not do as wanted: %s\n%s" % (wrong, log)


@pytest.mark.parametrize("mutate, expected", [c[1:] for c in EXE_CASES],
                         ids=[c[0] for c in EXE_CASES])
def test_exe_damage(tmp_path, velkin_exe, project_version, mutate, expected):
    pe = pefile.PE(str(velkin_exe))
    data = bytearray(pe.write())
    mutate(pe, data)
    # pe.write lays pefile's structures over the bytes given.
    pe.__data__ = bytes(data)
    damaged = tmp_path / "velkin.exe"
    damaged.write_bytes(pe.write())
    changed = damaged.read_bytes() != velkin_exe.read_bytes()
    assert changed == (mutate is not unchanged), "changed: %s" % changed
    outcomes, log = run_checks(HERE / "test_exe.py",
                               {"VELKIN_EXE": str(damaged), "VELKIN_VERSION": project_version},
                               tmp_path)
    check_outcomes(outcomes, log, expected)


def test_exe_checks_follow_the_project_version(tmp_path, velkin_exe):
    """The built exe, held against a project version that moved on."""
    outcomes, log = run_checks(HERE / "test_exe.py",
                               {"VELKIN_EXE": str(velkin_exe), "VELKIN_VERSION": "1.1"}, tmp_path)
    check_outcomes(outcomes, log, ["test_fixed_version[*]", "test_version_strings",
                                   "test_manifest_assembly_identity", "test_resources"])


@pytest.fixture(scope="module")
def good_zip(tmp_path_factory, velkin_exe, project_version):
    out = tmp_path_factory.mktemp("good") / ("velkin-%s-win64.zip" % project_version)
    subprocess.run([sys.executable, str(REPO / "packaging" / "make_zip.py"),
                    "--exe", str(velkin_exe), "--settings", str(REPO / "examples" / "Zendrel.cfg"),
                    "--guide", str(REPO / "packaging" / "README.txt"),
                    "--version", project_version, "--out", str(out)],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    return out


def zip_checks(damaged, velkin_exe, project_version, work):
    return run_checks(HERE / "test_zip.py",
                      {"VELKIN_ZIP": str(damaged), "VELKIN_EXE": str(velkin_exe),
                       "VELKIN_VERSION": project_version}, work)


@pytest.mark.parametrize("change, expected", [c[1:] for c in ZIP_CASES],
                         ids=[c[0] for c in ZIP_CASES])
def test_zip_damage(tmp_path, good_zip, velkin_exe, project_version, change, expected):
    damaged = tmp_path / good_zip.name
    change(good_zip, damaged)
    check_outcomes(*zip_checks(damaged, velkin_exe, project_version, tmp_path), expected)


def test_zip_named_win32(tmp_path, good_zip, velkin_exe, project_version):
    damaged = tmp_path / ("velkin-%s-win32.zip" % project_version)
    shutil.copy(good_zip, damaged)
    check_outcomes(*zip_checks(damaged, velkin_exe, project_version, tmp_path),
                   ["test_zip_name"])
