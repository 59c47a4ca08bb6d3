"""velkin.exe as Windows users get it, read from the file with Debian's
readers: python3-pefile for the headers, the version resource and the
manifest, `x86_64-w64-mingw32-objdump -p` for the imports, and
`x86_64-w64-mingw32-windres -O rc` for every resource at once, compared as
one text with expected_resources.rc.

expected_resources.rc is windres's dump of a good velkin.exe with the project
version written as @VERSION@ ("1.0"), @VERSION_NUMBERS@ ("1, 0, 0, 0") and
@VERSION_NUMBERS_DOTTED@ ("1.0.0.0"). After a deliberate change to ui/velkin.rc,
the manifest or the icons, write it anew from the new build,

    x86_64-w64-mingw32-windres -i build/windows/velkin.exe -O rc \
        > tests/release/expected_resources.rc

put the placeholders back, and review the diff.
"""

import difflib
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pefile
import pytest

EXPECTED_RESOURCES = Path(__file__).with_name("expected_resources.rc")
OBJDUMP = "x86_64-w64-mingw32-objdump"
WINDRES = "x86_64-w64-mingw32-windres"

RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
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


def run_tool(*argv):
    """The tool's run, whether it failed or not."""
    tool = shutil.which(argv[0])
    assert tool, "%s is missing (scripts/install-deps.sh installs it)" % argv[0]
    return subprocess.run([tool, *argv[1:]], capture_output=True, text=True, timeout=60)


def output_of(done):
    assert done.returncode == 0, "%s failed: %s" % (" ".join(done.args), done.stderr.strip())
    return done.stdout


@pytest.fixture(scope="module")
def pe(velkin_exe):
    return pefile.PE(str(velkin_exe))


def resources_of_type(pe, type_id):
    """[(name, language, data)] of one resource type."""
    found = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in root.entries if root else []:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                found.append((name.id if name.id is not None else str(name.name),
                              language.id, data))
    return found


# The headers.

def test_amd64(pe):
    machine = pefile.MACHINE_TYPE.get(pe.FILE_HEADER.Machine, hex(pe.FILE_HEADER.Machine))
    assert machine == "IMAGE_FILE_MACHINE_AMD64"


def test_gui_subsystem(pe):
    """A GUI program: Windows opens no console window for it."""
    subsystem = pefile.SUBSYSTEM_TYPE.get(pe.OPTIONAL_HEADER.Subsystem,
                                          pe.OPTIONAL_HEADER.Subsystem)
    assert subsystem == "IMAGE_SUBSYSTEM_WINDOWS_GUI"


# The version resource: what Explorer's Details tab shows.

def test_one_version_resource(pe):
    found = [(name, language) for name, language, _ in resources_of_type(pe, RT_VERSION)]
    assert len(found) == 1, found


@pytest.mark.parametrize("field", ["FileVersion", "ProductVersion"])
def test_fixed_version(pe, version_numbers, field):
    fixed = pe.VS_FIXEDFILEINFO[0]
    most, least = getattr(fixed, field + "MS"), getattr(fixed, field + "LS")
    got = (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)
    assert got == version_numbers


def test_file_os_and_type(pe):
    fixed = pe.VS_FIXEDFILEINFO[0]
    os_and_type = (hex(fixed.FileOS), fixed.FileType)
    assert os_and_type == (hex(VOS_NT_WINDOWS32), VFT_APP)


def string_tables(pe):
    return [table for info in pe.FileInfo for entry in info if entry.Key == b"StringFileInfo"
            for table in entry.StringTable]


def test_version_strings(pe, project_version):
    tables = string_tables(pe)
    assert len(tables) == 1, [t.LangID for t in tables]
    wanted = {"ProductName": "velkin", "ProductVersion": project_version,
              "FileVersion": project_version, "OriginalFilename": "velkin.exe"}
    strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
    assert {key: strings.get(key) for key in wanted} == wanted


def test_string_table_language_is_the_translation(pe):
    """Windows shows the strings of the table that Translation names."""
    translations = [var.entry[b"Translation"] for info in pe.FileInfo for entry in info
                    if entry.Key == b"VarFileInfo" for var in entry.Var]
    assert len(translations) == 1, translations
    language, code_page = (int(part, 16) for part in translations[0].split())
    assert [t.LangID.decode().upper() for t in string_tables(pe)] == \
        ["%04X%04X" % (language, code_page)]


# The application manifest, the one a process starts with.

@pytest.fixture(scope="module")
def manifests(pe):
    return resources_of_type(pe, RT_MANIFEST)


def manifest_elements(manifests):
    """Every element of manifest 1, after checking that it is an assembly."""
    texts = [data for name, _, data in manifests if name == 1]
    assert texts, "no manifest 1 among %s" % [(n, lang) for n, lang, _ in manifests]
    root = ET.fromstring(texts[0])
    assert local(root.tag) == "assembly", root.tag
    return list(root.iter())


def local(tag):
    return tag.rsplit("}", 1)[-1]


def test_one_manifest_resource_1(manifests):
    """Resource 24/1 is the manifest that Windows starts a process with."""
    assert [name for name, _, _ in manifests] == [1], [(n, lang) for n, lang, _ in manifests]


def test_manifest_is_an_assembly(manifests):
    manifest_elements(manifests)


def test_manifest_execution_level(manifests):
    """asInvoker: the program starts without asking for elevation."""
    levels = [(e.get("level"), e.get("uiAccess")) for e in manifest_elements(manifests)
              if local(e.tag) == "requestedExecutionLevel"]
    assert levels == [("asInvoker", "false")]


def test_manifest_supported_os(manifests):
    ids = [e.get("Id") for e in manifest_elements(manifests) if local(e.tag) == "supportedOS"]
    assert [i for i in ids if i not in SUPPORTED_OS] == []
    assert len(set(ids)) == len(ids), ids
    assert WINDOWS_10 in ids, [SUPPORTED_OS[i] for i in ids]


def test_manifest_no_dpi_awareness(manifests):
    """The route list is laid out in pixels: Windows is to scale the window."""
    dpi = [local(e.tag) for e in manifest_elements(manifests)
           if local(e.tag).lower() in ("dpiaware", "dpiawareness")]
    assert dpi == []


def test_manifest_assembly_identity(manifests, version_numbers):
    identity = [(e.get("name"), e.get("version"), e.get("processorArchitecture"))
                for e in manifest_elements(manifests) if local(e.tag) == "assemblyIdentity"]
    assert identity == [("velkin", ".".join(map(str, version_numbers)), "amd64")]


# The imports: a static runtime, so nothing beyond Windows' own DLLs.

@pytest.fixture(scope="module")
def objdump(velkin_exe):
    return run_tool(OBJDUMP, "-p", str(velkin_exe))


def imported_dlls(objdump):
    """The DLLs that objdump lists, plain and delay-loaded."""
    return [line.split("DLL Name:", 1)[1].strip() for line in output_of(objdump).splitlines()
            if "DLL Name:" in line]


def test_imports_were_read(objdump):
    dlls = imported_dlls(objdump)
    assert "KERNEL32.dll" in dlls, dlls


def test_no_compiler_runtime_dll(objdump):
    assert [d for d in imported_dlls(objdump) if d.lower().startswith(RUNTIME_DLL_PREFIXES)] == []


def test_only_windows_dlls(objdump):
    dlls = imported_dlls(objdump)
    assert [d for d in dlls if d.lower() not in SYSTEM_DLLS] == [], dlls


def test_pefile_reads_the_same_imports(pe, objdump):
    ours = [d.dll.decode() for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    ours += [d.dll.decode() for d in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    assert sorted(ours) == sorted(imported_dlls(objdump))


# Every resource: strings, icons, menu, accelerators, About dialog, version
# and manifest, as windres reads them back.

def test_resources(velkin_exe, project_version, version_numbers):
    expected = (EXPECTED_RESOURCES.read_text()
                .replace("@VERSION_NUMBERS_DOTTED@", ".".join(map(str, version_numbers)))
                .replace("@VERSION_NUMBERS@", ", ".join(map(str, version_numbers)))
                .replace("@VERSION@", project_version))
    dump = output_of(run_tool(WINDRES, "-i", str(velkin_exe), "-O", "rc"))
    diff = "".join(difflib.unified_diff(expected.splitlines(True), dump.splitlines(True),
                                        EXPECTED_RESOURCES.name, "windres -O rc of velkin.exe"))
    if dump != expected:
        pytest.fail("the resources differ from the expected ones:\n" + diff, pytrace=False)
