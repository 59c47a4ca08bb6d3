"""scripts/demo.py reads the settings file itself, to know which universes to
stream and where to listen: read_routes must give the routes velkin's own
parser gives. It runs over the same table of cases as the parser's unit tests
(settings_cases.h), which the velkin_settings_cases tool of the native build
prints as JSON (VELKIN_SETTINGS_CASES names another; without either, the
module is skipped):

    /usr/bin/python3 -m pytest tests/unit/test_demo_routes.py -k Universe258WrapsTo2
"""

import importlib.util
import ipaddress
import json
import os
import subprocess

import pytest

from harness import paths

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def load_demo():
    spec = importlib.util.spec_from_file_location("demo", os.path.join(REPO, "scripts", "demo.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def settings_cases():
    tool = os.environ.get("VELKIN_SETTINGS_CASES") or paths.native_tool("settings_cases")
    if not os.path.exists(tool):
        pytest.skip("no %s: build the native preset (cmake --preset native && "
                    "cmake --build --preset native)" % tool, allow_module_level=True)
    listing = subprocess.run([tool], check=True, stdout=subprocess.PIPE).stdout
    cases = json.loads(listing)
    if not cases:
        raise RuntimeError("%s printed no cases" % tool)
    return cases


CASES = settings_cases()
demo = load_demo()


def case_id(case):
    """The case's name as the unit tests spell it (case_names.h): letters and
    digits only, each word capitalised, a minus sign spelt out."""
    name, word_start = "", True
    text = case["name"]
    for at, c in enumerate(text):
        if c == "-" and word_start and text[at + 1:at + 2].isdigit():
            name += "Minus"
        elif not (c.isascii() and c.isalnum()):
            word_start = True
        else:
            name += c.upper() if word_start else c
            word_start = False
    return name


@pytest.mark.parametrize("case", CASES, ids=[case_id(case) for case in CASES])
def test_read_routes_as_velkin_reads_them(case):
    # A later route of a universe replaces an earlier one, as in velkin's table.
    expected = {}
    for universe, address in case["routes"]:
        expected[universe] = str(ipaddress.IPv4Address(address))
    assert demo.read_routes(bytes.fromhex(case["bytes"])) == expected
