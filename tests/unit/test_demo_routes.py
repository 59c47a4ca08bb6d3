"""scripts/demo.py reads the settings file itself, to know which universes to
stream and where to listen: read_routes must give the routes velkin's own
parser gives. It runs over the same table of cases as the parser's unit tests
(settings_cases.h), which the velkin_settings_cases tool prints as JSON;
VELKIN_SETTINGS_CASES names the tool (CTest sets it):

    VELKIN_SETTINGS_CASES=build/native/tests/velkin_settings_cases \\
        /usr/bin/python3 -m pytest tests/unit/test_demo_routes.py -k "universe and 258"
"""

import importlib.util
import ipaddress
import json
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def load_demo():
    spec = importlib.util.spec_from_file_location("demo", os.path.join(REPO, "scripts", "demo.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def settings_cases():
    tool = os.environ.get("VELKIN_SETTINGS_CASES")
    if not tool:
        raise RuntimeError("VELKIN_SETTINGS_CASES must name the velkin_settings_cases tool "
                           "of a native build (cmake --build --preset native)")
    listing = subprocess.run([tool], check=True, stdout=subprocess.PIPE).stdout
    cases = json.loads(listing)
    if not cases:
        raise RuntimeError("%s printed no cases" % tool)
    return cases


CASES = settings_cases()
demo = load_demo()


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_read_routes_as_velkin_reads_them(case):
    # A later route of a universe replaces an earlier one, as in velkin's table.
    expected = {}
    for universe, address in case["routes"]:
        expected[universe] = str(ipaddress.IPv4Address(address))
    assert demo.read_routes(bytes.fromhex(case["bytes"])) == expected
