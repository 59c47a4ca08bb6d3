"""Packet captures inside a sandbox namespace: tcpdump writes the file,
tshark reads its fields.

    capture = Capture(sb, sb.ns_router)       # watching every interface
    ...                                       # traffic
    records = capture.finish()

Each record is a dict. An outgoing UDP datagram from or to port 6454:
    kind "udp", interface, source, source_port, destination, dest_port,
    length, data (the UDP payload), time (when it was captured, seconds
    since the epoch: time.time()'s clock)
An incoming UDP datagram from or to the port: the same fields, kind
    "udp-in" (not on lo, where only one copy is captured: it counts as sent)
An incoming ICMP destination-unreachable message:
    kind "icmp", interface, source, icmp_type, icmp_code,
    about_destination, about_port (of the datagram it reports)

The capture is taken on the "any" device in the LINUX_SLL2 link type, whose
header gives each packet's interface index and direction; in immediate mode,
so that what arrived just before the stop is in the file. On lo it holds one
copy of each datagram (the incoming one): that copy counts as sent there.
"""

import os
import select
import subprocess
import time

from . import tshark

ARTNET_PORT = 6454
OUTGOING = 4  # sll.pkttype of a packet this host sent
MAX_PACKETS = 1000000  # tcpdump stops by itself after this many

FIELDS = ("frame.number", "frame.time_epoch", "sll.pkttype", "sll.ifindex", "ip.proto", "ip.src", "ip.dst",
          "udp.srcport", "udp.dstport", "udp.length", "udp.payload", "icmp.type", "icmp.code")


def interfaces(ns):
    """{ifindex: name} of a namespace's interfaces."""
    out = subprocess.run(["ip", "-n", ns, "-o", "link", "show"], stdout=subprocess.PIPE,
                         text=True, check=True, timeout=30).stdout
    names = {}
    for line in out.splitlines():
        index, name = line.split(":")[:2]
        names[int(index)] = name.strip().split("@")[0]
    return names


def read(path, names=None, port=ARTNET_PORT):
    """The records of a capture file (see the module's description)."""
    names = names or {}
    records = []
    for row in tshark.fields(path, FIELDS, decode_as=(), every_occurrence=True, timeout=60):
        (_, captured_at, pkttype, ifindex, proto, src, dst, sport, dport, udp_length, payload, icmp_type,
         icmp_code) = (row[field] for field in FIELDS)
        interface = names.get(int(ifindex), ifindex) if ifindex else "?"
        # An ICMP message carries the IP and UDP headers of the datagram it
        # reports: tshark lists both IP headers, the outer one first.
        src, dst = src.split(","), dst.split(",")
        # On lo the capture holds one copy of each datagram, the incoming one.
        sent = int(pkttype) == OUTGOING or interface == "lo"
        if proto.split(",")[0] == "17":
            if port not in (int(sport), int(dport)):
                continue
            data = bytes.fromhex(payload.replace(":", ""))
            records.append({"kind": "udp" if sent else "udp-in", "interface": interface,
                            "source": src[0], "source_port": int(sport), "destination": dst[0],
                            "dest_port": int(dport), "length": int(udp_length) - 8,
                            "data": data, "time": float(captured_at)})
        elif proto.split(",")[0] == "1" and int(pkttype) != OUTGOING and icmp_type == "3":
            about_port = int(dport.split(",")[-1]) if dport else None
            records.append({"kind": "icmp", "interface": interface, "source": src[0],
                            "icmp_type": 3, "icmp_code": int(icmp_code.split(",")[0]),
                            "about_destination": dst[-1], "about_port": about_port})
    return records


class Capture:
    """tcpdump on every interface of one namespace, for UDP port 6454 and
    ICMP, until finish() or the sandbox's end."""

    def __init__(self, sb, ns, port=ARTNET_PORT):
        self.sb = sb
        self.port = port
        self.names = interfaces(ns)
        self.path = os.path.join(sb.workdir, "capture-%d-%d.pcap" % (os.getpid(), id(self)))
        # tcpdump itself (ip netns exec replaces itself with it): the
        # sandbox ends it by this pid, also when a test fails.
        self.process = sb.exec(ns, ["tcpdump", "--immediate-mode",
                                    "-i", "any", "-y", "LINUX_SLL2", "-n", "-U",
                                    "-B", "8192", "-s", "0", "-c", str(MAX_PACKETS),
                                    "-w", self.path, "udp port %d or icmp" % port],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on any" once the capture is live. Read
        # unbuffered: select() sees only what is still in the pipe.
        deadline = time.monotonic() + 15
        said = b""
        while b"listening on" not in said:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stderr], [], [], max(0, left))
            chunk = os.read(self.process.stderr.fileno(), 4096) if ready else b""
            said += chunk
            if not chunk:
                self.process.kill()
                raise RuntimeError("tcpdump did not start capturing: %r" % said)

    def finish(self, timeout=10):
        """Stops tcpdump and returns the records."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise RuntimeError("tcpdump did not stop within %ss" % timeout)
        self.process.stderr.close()
        return read(self.path, self.names, self.port)

    def poll_replies(self, display_filter=None):
        """Every ArtPollReply of the finished capture with all its fields
        (tshark.poll_replies)."""
        return tshark.poll_replies(self.path, display_filter)
