"""Running loadgen (bench/loadgen/loadgen.c) through a Sandbox, and reading
its reports: what the benchmark (bench/bench.py) and the load tests
(tests/load) share.

Standard library only. Every process is started through the sandbox, inside
one of its namespaces, and every run of loadgen is bounded in count and time.
"""

import json
import os
import subprocess
import time

from .artnet import ARTNET_PORT

# Run inside the router namespace by Traffic.datagram_memory.
MEMORY_PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_probe.py")


class Traffic:
    """loadgen runs between a sandbox's controller and receivers namespaces.

    A receiver (bound to 0.0.0.0:6454 in the receivers namespace, so every
    receiver address) is started first and waited for; then the sender runs
    in the controller namespace; the result is the pair of JSON reports."""

    def __init__(self, sb, loadgen, workdir=None, cpus=None):
        """cpus: the CPUs loadgen may run on (a set; None: any)."""
        self.sb = sb
        self.loadgen = loadgen
        self.workdir = workdir or sb.workdir
        self.cpus = cpus
        self.runs = 0
        if not os.access(loadgen, os.X_OK):
            raise RuntimeError("no loadgen at %s (build bench/ first)" % loadgen)

    def _exec(self, ns, argv, **kw):
        if self.cpus:
            argv = ["taskset", "-c", ",".join(str(c) for c in sorted(self.cpus))] + argv
        return self.sb.exec(ns, argv, **kw)

    def _path(self, name):
        self.runs += 1
        return os.path.join(self.workdir, "%s-%d.json" % (name, self.runs))

    def start_receiver(self, expect=0, quiet=1.0, limit=30.0, bins_ms=None):
        """Starts loadgen receive and waits until it is bound; (Popen, report
        path). bins_ms: also count each tag's arrivals in bins of that many
        milliseconds."""
        report = self._path("receive")
        argv = [self.loadgen, "receive", "--bind", "0.0.0.0", "--quiet", str(quiet),
                "--limit", str(limit), "--expect", str(expect), "--report", report]
        if bins_ms:
            argv += ["--bins", str(bins_ms)]
        p = self._exec(self.sb.ns_receivers, argv, stdout=subprocess.PIPE)
        line = p.stdout.readline().decode().strip()
        if line != "ready":
            p.wait(10)
            raise RuntimeError("loadgen receive did not start (exit %s, said %r)"
                               % (p.returncode, line))
        return p, report

    @staticmethod
    def _finish(mode, p, report, timeout):
        """Waits for a loadgen run to end and returns its JSON report."""
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError("loadgen %s still running after %ss" % (mode, timeout))
        if p.returncode != 0:
            raise RuntimeError("loadgen %s failed (exit %d)" % (mode, p.returncode))
        with open(report) as f:
            return json.load(f)

    @staticmethod
    def finish_receiver(p, report, timeout):
        return Traffic._finish("receive", p, report, timeout)

    def start_sender(self, phases, to="10.0.0.1", universes=64, first=0, slots=512,
                     source=None, sender=1):
        """phases: a list of ("paced"|"frames", tag, rate, seconds) or
        ("pause", seconds)."""
        report = self._path("send")
        argv = [self.loadgen, "send", "--to", to, "--universes", str(universes),
                "--first", str(first), "--slots", str(slots), "--sender", str(sender),
                "--report", report]
        if source:
            argv += ["--bind", source]
        for phase in phases:
            if phase[0] == "pause":
                argv += ["--pause", "%g" % phase[1]]
            else:
                kind, tag, rate, seconds = phase
                argv += ["--phase" if kind == "paced" else "--frames",
                         "%d:%g:%g" % (tag, rate, seconds)]
        return self._exec(self.sb.ns_controller, argv), report

    @staticmethod
    def finish_sender(p, report, timeout):
        return Traffic._finish("send", p, report, timeout)

    def run(self, phases, quiet=1.0, **sender_options):
        """Sends the phases and receives them; returns (send, receive)
        reports. The receiver stops as soon as every planned packet is in, or
        `quiet` seconds after the last one."""
        seconds = sum(p[-1] for p in phases)
        planned = sum(round(p[2] * p[3]) * (sender_options.get("universes", 64)
                                            if p[0] == "frames" else 1)
                      for p in phases if p[0] != "pause")
        receiver, receive_report = self.start_receiver(expect=planned, quiet=quiet,
                                                       limit=seconds + quiet + 10)
        try:
            sender, send_report = self.start_sender(phases, **sender_options)
            sent = self.finish_sender(sender, send_report, seconds + 10)
        except BaseException:
            self.sb.stop(receiver)
            raise
        got = self.finish_receiver(receiver, receive_report, quiet + 15)
        return sent, got

    def datagram_memory(self, slots=512, count=200, port=ARTNET_PORT + 1):
        """The receive buffer memory (bytes) that one datagram of loadgen's
        ArtDmx with `slots` slots takes in a socket of the router namespace:
        its data and the kernel's own overhead per packet (what a receive
        buffer's size is counted in). `count` of them go from the controller
        to 10.0.0.1:`port`, to a socket that reads none until they are in."""
        sb = self.sb
        probe = sb.exec(sb.ns_router, ["/usr/bin/python3", MEMORY_PROBE,
                                       sb.RECEIVE_ADDRESS, str(port)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if probe.stdout.readline().strip() != "ready":
                raise RuntimeError("the receive memory probe did not start")
            rate = 1000
            sender, report = self.start_sender([("paced", 99, rate, count / rate)],
                                               to="%s:%d" % (sb.RECEIVE_ADDRESS, port),
                                               universes=1, slots=slots)
            sent = self.finish_sender(sender, report, count / rate + 10)["phases"][0]["sent"]
            # On veth a datagram is queued as it is sent: a moment is plenty.
            time.sleep(0.2)
            out, _ = probe.communicate("go\n", timeout=30)
        finally:
            sb.stop(probe)
        used, got = (int(x) for x in out.split())
        if got != sent or not got:
            raise RuntimeError("the receive memory probe got %d of %d datagrams" % (got, sent))
        return used / got

    # -- the direct path, for a baseline of the network alone ------------------

    def enable_direct_path(self):
        """Lets the router namespace's kernel forward 10.x -> 2.x, so that the
        controller can send straight to a receiver: the same two links as
        through velkin, without a program in between."""
        sb = self.sb
        for argv in (["ip", "netns", "exec", sb.ns_router, "sysctl", "-q", "-w",
                      "net.ipv4.ip_forward=1"],
                     ["ip", "-n", sb.ns_controller, "route", "replace", "2.0.0.0/8", "via",
                      sb.router_receive_address],
                     ["ip", "-n", sb.ns_receivers, "route", "replace", "10.0.0.0/8", "via",
                      sb.router_send_address]):
            subprocess.run(argv, check=True, timeout=30)


def phase_results(sent, got):
    """Per phase tag: sent, delivered, delivered %, latencies (us), order."""
    results = {}
    for phase in sent["phases"]:
        if phase["kind"] == "pause":
            continue
        tag = str(phase["tag"])
        stats = got["tags"].get(tag, {})
        delivered = stats.get("count", 0)
        results[phase["tag"]] = {
            "sent": phase["sent"],
            "planned": phase["planned"],
            "offered_rate": phase["sent"] / phase["elapsed"] if phase["elapsed"] > 0 else 0,
            "delivered": delivered,
            "percent": 100.0 * delivered / phase["sent"] if phase["sent"] else 0.0,
            "p50_us": stats.get("lat_p50_us"),
            "p99_us": stats.get("lat_p99_us"),
            "max_us": stats.get("lat_max_us"),
            "out_of_order": stats.get("out_of_order", 0),
            "first_rx_ns": stats.get("first_rx_ns"),
            "last_rx_ns": stats.get("last_rx_ns"),
            "start_ns": phase["start_ns"],
            "end_ns": phase["end_ns"],
        }
    return results


def quick_loss_free(traffic, universes, first=0, log=print):
    """A quick measure (a few seconds) of the rate the router forwards without
    loss: its throughput when overloaded for a second, then the highest of a
    few rates below that which loses nothing for a second."""
    sent, got = traffic.run([("paced", 50, 40000, 1.0)], quiet=0.5, universes=universes,
                            first=first)
    r = phase_results(sent, got)[50]
    # What is still queued when the sender stops is forwarded after it: the
    # time runs to the last arrival.
    span = (r["last_rx_ns"] - r["start_ns"]) / 1e9 if r["delivered"] else 1.0
    throughput = r["delivered"] / max(span, 0.5)
    log("throughput when overloaded: %.0f pps (offered %.0f)" % (throughput, r["offered_rate"]))
    for fraction in (0.9, 0.75, 0.6, 0.45, 0.3):
        rate = max(50, round(fraction * throughput))
        sent, got = traffic.run([("pause", 0.3), ("paced", 51, rate, 1.0)], quiet=0.5,
                                universes=universes, first=first)
        r = phase_results(sent, got)[51]
        log("  %d pps: %.2f%% delivered" % (rate, r["percent"]))
        if r["delivered"] == r["sent"]:
            return rate
    raise RuntimeError("the router lost packets even at %d pps" % rate)

