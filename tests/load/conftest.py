"""Fixtures of the load tests: a network sandbox per test file (its namespaces
go at the end, also when a test failed), loadgen driven through it, and the
loss-free rate measured once at the start.

    pytest tests/load/test_flood.py -k 'without[close]'   (as root; ctest -R load_ runs them all)

Each session runs in a Wine prefix of its own (the wine_root fixture,
tests/conftest.py), with the build tree's loadgen (bench/loadgen) and
post_message.exe. The hostile test's seed: --seed N or VELKIN_HOSTILE_SEED=N.
"""

import os

import pytest

from harness.artnet import ARTNET_PORT
from harness.loadgen import Traffic, quick_loss_free
from harness.sandbox import Sandbox
from harness.settings import settings_text, spread_routes
from harness.wait import until


def pytest_addoption(parser):
    parser.addoption("--seed", type=int, default=None,
                     help="the hostile test's random seed (also VELKIN_HOSTILE_SEED)")
    parser.addoption("--count", type=int, default=100000,
                     help="the hostile test's random datagrams (the valid ones come on top)")


# The seed a test drew (hostile traffic), for the summary at the end.
SEEDS = {}


def pytest_terminal_summary(terminalreporter):
    for name, seed in sorted(SEEDS.items()):
        terminalreporter.write_line("%s: seed %d (repeat with --seed %d or VELKIN_HOSTILE_SEED=%d)"
                                    % (name, seed, seed, seed))


@pytest.fixture(scope="module")
def seed(request):
    """The random seed: --seed, else VELKIN_HOSTILE_SEED, else a new one;
    printed at the end of the run."""
    value = request.config.getoption("--seed")
    if value is None and os.environ.get("VELKIN_HOSTILE_SEED"):
        value = int(os.environ["VELKIN_HOSTILE_SEED"])
    if value is None:
        value = int.from_bytes(os.urandom(4), "little")
    SEEDS[request.module.__name__] = value
    print("seed %d" % value, flush=True)
    return value


@pytest.fixture(scope="module")
def sandbox():
    """A Sandbox (harness.sandbox) for the whole test file; closed at its end."""
    with Sandbox() as sb:
        yield sb


@pytest.fixture(scope="module")
def traffic(sandbox, loadgen):
    return Traffic(sandbox, loadgen)


class Velkin:
    """Starts and stops velkin.exe in one sandbox, one run after the other."""

    def __init__(self, sb):
        self.sb = sb

    def start(self):
        """velkin.exe in the sandbox, once its port is bound; Popen."""
        p = self.sb.start_velkin()
        self.sb.wait_for_port(process=p)
        return p

    def stop(self, p):
        """Ends it and waits until it has let go of UDP port 6454."""
        self.sb.stop(p)
        self.wait_port_free()

    def wait_port_free(self, timeout=15):
        assert until(lambda: all(port != ARTNET_PORT for _, port in self.sb.udp_sockets()),
                    timeout), "UDP port %d still bound %d s after velkin ended" % (ARTNET_PORT,
                                                                                 timeout)

    def loss_free(self, traffic, universes):
        """The rate (packets/s) that a velkin started for it forwards without
        loss, on universes 0 to `universes` - 1."""
        p = self.start()
        try:
            rate = quick_loss_free(traffic, universes)
        finally:
            self.stop(p)
        print("loss-free rate: %d pps" % rate, flush=True)
        return rate


@pytest.fixture(scope="module")
def velkin(sandbox):
    return Velkin(sandbox)


@pytest.fixture(scope="module")
def routed(request, sandbox):
    """The sandbox with C:\\Zendrel.cfg routing universes 0 to UNIVERSES - 1
    (the test file's UNIVERSES) to the receivers in turn."""
    universes = range(request.module.UNIVERSES)
    sandbox.write_settings(settings_text(spread_routes(sandbox.RECEIVERS, universes)))
    return sandbox


@pytest.fixture(scope="module")
def loss_free(request, routed, traffic, velkin):
    """The loss-free rate of a velkin started for it on the routed universes."""
    return velkin.loss_free(traffic, request.module.UNIVERSES)
