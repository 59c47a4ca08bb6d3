"""What the kernel says of the UDP sockets of a namespace: the one reader of
/proc/net/udp and of `ss -uamnpH`.

    bound(ns)      [(address, port)] of every UDP socket, from /proc/net/udp
    listed(ns)     every UDP socket as ss lists it: local address ("0.0.0.0%vkr0:6454"
                   for a socket bound on one interface), rb (the receive buffer granted,
                   bytes), drops, pids ({program: pid})
    receive_socket(sb)   the one on the router's 10.0.0.1:6454, from listed()
"""

import re
import subprocess

from .artnet import ARTNET_PORT


def _in(ns, argv):
    return subprocess.run(["ip", "netns", "exec", ns] + argv, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=True, timeout=30).stdout


def bound(ns):
    """The UDP sockets of namespace `ns` as (local address, port) pairs."""
    sockets = []
    for line in _in(ns, ["cat", "/proc/net/udp"]).splitlines()[1:]:
        hex_address, hex_port = line.split()[1].split(":")
        raw = bytes.fromhex(hex_address)[::-1]  # /proc shows it little-endian
        sockets.append((".".join(str(b) for b in raw), int(hex_port, 16)))
    return sockets


def listed(ns):
    """Every UDP socket of `ns` as `ss -uamnpH` shows it: [{"local", "rb",
    "drops", "pids"}]. ss gives each socket two lines: its addresses and
    processes, then skmem:(...,rbN,...,dN)."""
    lines = _in(ns, ["ss", "-uamnpH"]).splitlines()
    sockets = []
    for address, memory in zip(lines[0::2], lines[1::2]):
        fields = address.split()
        found = re.search(r"rb(\d+),.*,d(\d+)\)", memory)
        if len(fields) < 4 or not found:
            raise RuntimeError("ss -uamnpH in %s: cannot read %r / %r" % (ns, address, memory))
        sockets.append({"local": fields[3], "rb": int(found.group(1)),
                        "drops": int(found.group(2)),
                        "pids": {name: int(pid) for name, pid in
                                 re.findall(r'\("([^"]+)",pid=(\d+)', address)}})
    return sockets


def receive_socket(sb, port=ARTNET_PORT):
    """The socket that receives on 10.0.0.1:`port` in the sandbox's router
    namespace (Wine binds it as 0.0.0.0 on that interface), as listed()
    gives it: rb, the receive buffer granted (the kernel caps the request at
    net.core.rmem_max and doubles it), drops, the datagrams it dropped."""
    local = {"0.0.0.0%%%s:%d" % (sb.if_router_receive, port), "%s:%d" % (sb.RECEIVE_ADDRESS, port)}
    sockets = listed(sb.ns_router)
    for s in sockets:
        if s["local"] in local:
            return s
    raise RuntimeError("no socket on %s:%d in %s: %s" % (sb.RECEIVE_ADDRESS, port, sb.ns_router,
                                                         [s["local"] for s in sockets]))
