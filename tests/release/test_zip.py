"""The Windows release zip: velkin-VERSION-win64.zip holds exactly
velkin.exe (the built one), Zendrel.cfg (examples/Zendrel.cfg) and README.txt
(packaging/README.txt with the version filled in), at the top and in that
order; the two text files in ASCII with CR LF line ends; and the guide quotes
the example settings file, every message box text that the program's sources
hold, and the facts a user needs.

The zip checked is VELKIN_ZIP if that is set, else one that
`scripts/release.sh --no-build` packs from the built velkin.exe now.
"""

import os
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

ENTRIES = ["velkin.exe", "Zendrel.cfg", "README.txt"]
TEXT_SOURCES = {"Zendrel.cfg": "examples/Zendrel.cfg", "README.txt": "packaging/README.txt"}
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


@pytest.fixture(scope="module")
def release_zip(tmp_path_factory, velkin_build, project_version):
    given = os.environ.get("VELKIN_ZIP")
    if given:
        return Path(given)
    out = tmp_path_factory.mktemp("release")
    subprocess.run([str(REPO / "scripts" / "release.sh"), "--no-build",
                    "--build-dir", str(velkin_build), "--out", str(out)],
                   check=True, timeout=120)
    return out / ("velkin-%s-win64.zip" % project_version)


@pytest.fixture(scope="module")
def archive(release_zip):
    with zipfile.ZipFile(release_zip) as z:
        yield z


@pytest.fixture(scope="module")
def contents(archive):
    return {name: archive.read(name) for name in archive.namelist()}


@pytest.fixture(scope="module")
def source_messages():
    messages = []
    for folder in ("routing", "artnet", "ui"):
        for path in sorted((REPO / folder).glob("*.cpp")):
            messages += MESSAGE_CALL.findall(path.read_text(encoding="latin-1"))
    return messages


def source_text(name, project_version):
    text = (REPO / TEXT_SOURCES[name]).read_bytes()
    return text.replace(b"@VERSION@", project_version.encode("ascii"))


def entry(contents, name):
    assert name in contents, "no %s among %s" % (name, sorted(contents))
    return contents[name]


def guide_lines(contents):
    return entry(contents, "README.txt").decode("ascii", "replace").replace("\r\n", "\n") \
        .split("\n")


def test_zip_name(release_zip, project_version):
    assert release_zip.name == "velkin-%s-win64.zip" % project_version


def test_entries(archive):
    assert archive.namelist() == ENTRIES


def test_every_crc_right(archive):
    assert archive.testzip() is None


def test_exe_is_the_built_one(contents, velkin_exe):
    assert entry(contents, "velkin.exe") == velkin_exe.read_bytes()


@pytest.mark.parametrize("name", TEXT_SOURCES)
def test_crlf_line_ends(contents, name):
    """Notepad on older Windows shows bare LF files as one line."""
    text = entry(contents, name)
    crlf = text.count(b"\r\n")
    counts = {"CR LF": crlf, "bare LF": text.count(b"\n") - crlf,
              "bare CR": text.count(b"\r") - crlf}
    assert counts["CR LF"] > 0 and counts["bare LF"] == counts["bare CR"] == 0, counts
    assert text.endswith(b"\r\n"), text[-20:]


@pytest.mark.parametrize("name", TEXT_SOURCES)
def test_plain_ascii(contents, name):
    bad = sorted({b for b in entry(contents, name)
                  if b > 0x7E or (b < 0x20 and b not in (0x0A, 0x0D))})
    assert ["0x%02x" % b for b in bad] == []


@pytest.mark.parametrize("name", TEXT_SOURCES)
def test_is_its_source(contents, name, project_version):
    """The file in the repository, with CR LF once the line ends are taken
    back to LF."""
    got = entry(contents, name).replace(b"\r\n", b"\n")
    assert got == source_text(name, project_version)


def test_sources_message_boxes_found(source_messages):
    """The source scan finds the message boxes it is to find."""
    assert [m for m in KNOWN_MESSAGES if m not in source_messages] == []


def test_guide_fits_the_width(contents):
    wide = [(n + 1, len(line)) for n, line in enumerate(guide_lines(contents))
            if len(line) > GUIDE_WIDTH]
    assert wide == [], "lines wider than %d columns (line, width)" % GUIDE_WIDTH


def test_guide_has_the_version(contents, project_version):
    text = "\n".join(guide_lines(contents))
    assert "@VERSION@" not in text
    assert "velkin %s" % project_version in text


def test_guide_quotes_every_message(contents, source_messages):
    text = "\n".join(guide_lines(contents))
    messages = sorted(set(source_messages) | set(KNOWN_MESSAGES))
    assert [m for m in messages if '"%s"' % m not in text] == []


def test_guide_names_the_facts(contents):
    text = "\n".join(guide_lines(contents))
    assert [fact for fact in GUIDE_FACTS if fact not in text] == []


def test_guide_shows_the_example_as_it_is(contents):
    """The example settings file, line for line, as an indented block."""
    example = (REPO / TEXT_SOURCES["Zendrel.cfg"]).read_text("ascii").rstrip("\n").split("\n")
    stripped = [line.strip() for line in guide_lines(contents)]
    assert any(stripped[i:i + len(example)] == example for i in range(len(stripped)))
