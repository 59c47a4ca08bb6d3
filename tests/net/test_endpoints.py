"""velkin_endpoints_test.exe (endpoints_test.cpp: the endpoint code
in-process, with the real main window) under Wine, each of its tests inside
a sandbox that fits it.

    /usr/bin/python3 -m pytest tests/net/test_endpoints.py -k held
"""

from harness import gtest, paths
from harness.artnet import artdmx
from harness.net import Net
from harness.sandbox import Sandbox

RUN_LIMIT = 120
RECEIVE_BUFFER_REQUEST = 4 << 20


def expected_receive_buffer():
    """The least SO_RCVBUF a 4 MiB request gets here: the kernel caps it at
    net.core.rmem_max."""
    with open("/proc/sys/net/core/rmem_max") as f:
        return min(RECEIVE_BUFFER_REQUEST, int(f.read()))


def run_exe(sb, gtest_filter):
    """Runs the one test the filter names; it must run and pass."""
    ran = gtest.run(sb, paths.tool("endpoints_test"), gtest_filter, limit=RUN_LIMIT,
                    env={"VELKIN_EXPECTED_RCVBUF": str(expected_receive_buffer())})
    assert ran == [gtest_filter], ran


def test_opened_by_the_window_and_closed_before_it_quits():
    """10.0.0.1 and 2.0.0.1 present, datagrams arriving at both."""
    with Sandbox(receivers=("2.0.0.10",)) as sb, Net(sb) as net:
        # Datagrams every 0.1 s for at most 60 s, ended with the Net.
        net.repeat(sb.ns_controller, "10.0.0.2:6454", "10.0.0.1:6454", artdmx(1, 24))
        net.repeat(sb.ns_receivers, "2.0.0.10:6454", "2.0.0.1:6454", artdmx(1, 24))
        run_exe(sb, "Endpoints.OpenedByTheWindowAndClosedBeforeItQuits")


def test_send_address_held_by_another_program():
    """Another program's socket on 2.0.0.1:6454, on the 2.x interface."""
    with Sandbox(receivers=("2.0.0.10",)) as sb, Net(sb) as net:
        net.hold(sb.SEND_ADDRESS, device=sb.if_router_send)
        run_exe(sb, "Endpoints.SendSocketHeldElsewhereGetsItsPortAtTheFirstSend")


def test_batches_take_what_waits_until_a_message_does():
    """10.0.0.1 and 2.0.0.1 present; the test sends its own datagrams."""
    with Sandbox(receivers=("2.0.0.10",)) as sb:
        run_exe(sb, "Endpoints.BatchesTakeWhatWaitsUntilAMessageDoes")


def test_bind_failure_is_reported():
    """The router lacks 10.0.0.1."""
    with Sandbox(receivers=("2.0.0.10",), receive_address=False) as sb:
        run_exe(sb, "Endpoints.BindFailureIsReportedAndTheWindowStillOpens")


def test_socket_creation_failure_is_reported():
    """A wineserver that may hold only so many files: sockets run out."""
    with Sandbox(receivers=("2.0.0.10",), wineserver_nofile=1024) as sb:
        run_exe(sb, "Endpoints.SocketCreationFailureIsReportedAndTheWindowStillOpens")


def test_both_bound_at_start_no_timer_runs():
    """10.0.0.1 and 2.0.0.1 present."""
    with Sandbox(receivers=("2.0.0.10",)) as sb:
        run_exe(sb, "Endpoints.BothBoundAtStartNoTimerRuns")


def test_network_gone_reopens_the_receive_socket():
    """10.0.0.1 and 2.0.0.1 present; the test sends its own datagrams."""
    with Sandbox(receivers=("2.0.0.10",)) as sb:
        run_exe(sb, "Endpoints.NetworkGoneReopensTheReceiveSocket")
