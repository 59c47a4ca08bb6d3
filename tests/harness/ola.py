"""OLA (the Open Lighting Architecture's olad) as an Art-Net console inside a
sandbox namespace, and a stand-in Art-Net node that answers its polls.

    with Sandbox() as sb, Ola(sb) as ola:          # olad in the controller namespace
        ports = ola.patch([1, 2])                  # OLA universes on its Art-Net ports
        ola.set_dmx(1, [255, 0, 128])              # one frame of universe 1

olad runs as the user `olad` (it refuses root) with a config folder of its
own (in the system's temporary folder): every plugin is disabled but Art-Net, and
Art-Net keeps OLA's defaults (ArtPoll discovery, DMX only to nodes whose
ArtPollReply lists the universe, never always_broadcast) except `ip`, which
binds it to the controller's address. Its RPC port (9010, 127.0.0.1) is the
namespace's own, the web server is off and nothing registers with DNS-SD.
olad is a process of the sandbox: it is ended by pid when the block ends,
also when a test fails; its config folder goes with it.

OLA sends every broadcast to its interface's broadcast address as the kernel
reports it. The sandbox adds 10.0.0.2/8 without one, which reads 0.0.0.0:
OLA's polls would then go round the controller's own lo and never reach the
router. start() therefore adds the interface's addresses again with their
broadcast address (`brd +`: 10.255.255.255), unless broadcast=False.

How OLA 0.10 addresses Art-Net. Its Art-Net device has `output_ports` (4)
output ports, all with the Net and Sub-Net of the plugin's settings (`net`,
`subnet`, default 0); the Universe nibble of a port is the OLA universe it
is patched to, modulo 16:

    Port-Address = net << 8 | subnet << 4 | (OLA universe % 16)

What it sends, from 10.0.0.2:6454 (a socket bound to 0.0.0.0:6454):
- ArtPoll (14 bytes, TalkToMe 0x02) to the interface's directed broadcast
  address (10.255.255.255 for 10.0.0.2/8), about 10 ms after each patch of
  a port and then every 10 s from the device's start (about 9 s after
  start() returns); none while no port is patched (OLA's source);
- ArtPollReply (its own, 239 bytes) and ArtTodRequest to the same broadcast
  address, on every patch and in answer to every ArtPoll (its own as well);
- ArtDmx only for a frame that a client sets, unicast to each node whose
  ArtPollReply (from that node's source address, within the last 31 s)
  lists an output port with the port's address; nothing at all when no node
  does (to the broadcast address only with always_broadcast, or past a
  threshold of subscribed nodes). It does not repeat a frame by itself.
Of an ArtPollReply it reads only: the UDP source address (not the IP field),
NetSwitch (must equal its net), NumPorts' low byte (at most 4 ports read),
PortTypes[i] bit 7 (output) and SwOut[i] compared whole with
`subnet << 4 | universe`: SubSwitch is not read, so a reply for universe 17
must carry SwOut 0x11, and SwOut 0x01 with SubSwitch 1 counts as universe 1.

The stand-in node, PollResponder, binds 0.0.0.0:6454 on the router's
10.0.0.1 interface, as Wine binds velkin's 10.0.0.1:6454 (a socket bound to
10.0.0.1 itself would not receive the broadcast ArtPoll), and answers each
ArtPoll with one ArtPollReply per universe (artpollreply()).
"""

import os
import pwd
import select
import shutil
import subprocess
import tempfile
import threading
import time

from . import peer
from .artnet import ARTNET_PORT, artpollreply, is_poll
from .netns import socket_in
from .wait import until

POLL_INTERVAL = 10.0  # seconds between OLA's polls while a port is patched
NODE_TIMEOUT = 31.0   # OLA forgets a node this long after its last reply
RPC_PORT = 9010
OLA_USER = "olad"
MAX_CLIENT_SECONDS = 30
MAX_STREAM_FRAMES = 10000

# Every plugin of olad 0.10.9 by its config file (ola-NAME.conf). start()
# checks that the Art-Net device is the only one, should a newer olad bring
# a plugin that is not listed here.
PLUGINS = ("artnet", "dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet",
           "milinst", "opendmx", "openpixelcontrol", "osc", "pathport", "renard", "sandnet",
           "shownet", "spi", "stageprofi", "uartdmx", "usbdmx", "usbserial", "dmx4linux",
           "nanoleaf")

def replies_for(universes, ip="10.0.0.1", swout_whole=False, **fields):
    """The stand-in node's answer to one ArtPoll: one reply per universe, in
    order, each with one output port, BindIndex counting from 1, NetSwitch
    0, SubSwitch universe / 16 and SwOut universe % 16 (or, with
    swout_whole, SwOut the whole low byte, Sub-Net and Universe, as OLA
    reads it). No universes: one reply with no ports."""
    if not universes:
        return [artpollreply(ip, (), bind_index=1, **fields)]
    return [artpollreply(ip, bind_index=i + 1, net=0, subswitch=(u >> 4) & 0x0F,
                         swout=[(u & 0xFF) if swout_whole else (u & 0x0F)], **fields)
            for i, u in enumerate(universes)]


class PollResponder:
    """A stand-in Art-Net node in the router namespace: answers every
    ArtPoll that reaches it with `replies` (a list of datagrams, or a
    function of the poll's source address returning one; None: it answers
    nothing, and the attribute may be set later), unicast to the
    poller's address at port 6454. Bound to 0.0.0.0:6454 on the router's
    10.0.0.1 interface (Wine's way of binding 10.0.0.1:6454), or to
    `address` alone with device=None. Runs in a thread, for at most `limit`
    seconds and `max_polls` polls.

    polls: (time.monotonic(), source) of each ArtPoll; sent: (time, destination,
    datagram) of each reply."""

    def __init__(self, sb, replies, ns=None, address="0.0.0.0", device=None,
                 limit=120.0, max_polls=100):
        self.sb = sb
        self.replies = replies
        self.polls = []
        self.sent = []
        self.other = []  # (time, source, datagram) of everything else that arrived
        self.answered = 0
        self._stop = threading.Event()
        ns = ns or sb.ns_router
        device = sb.if_router_receive if device is None and address == "0.0.0.0" else device
        self.sock = socket_in(ns, lambda: peer.udp_socket(address, ARTNET_PORT,
                                                                  device=device))
        self._limit = limit
        self._max_polls = max_polls
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _answer(self, source):
        replies = self.replies(source) if callable(self.replies) else self.replies
        for datagram in replies or ():
            self.sock.sendto(datagram, (source[0], ARTNET_PORT))
            self.sent.append((time.monotonic(), source[0], datagram))

    def _run(self):
        deadline = time.monotonic() + self._limit
        while not self._stop.is_set() and len(self.polls) < self._max_polls:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.sock], [], [], min(0.1, left))
            if not ready:
                continue
            data, source = self.sock.recvfrom(peer.MAX_DATAGRAM)
            now = time.monotonic()
            if is_poll(data):
                self.polls.append((now, source))
                self._answer(source)
                self.answered = len(self.polls)
            else:
                self.other.append((now, source, data))

    def wait_polls(self, count=1, timeout=POLL_INTERVAL * 2):
        """Waits until `count` polls have arrived; returns whether they did."""
        return until(lambda: len(self.polls) >= count, timeout)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _user():
    """The user olad runs as: `olad` (made by Debian's package), else nobody."""
    for name in (OLA_USER, "nobody"):
        try:
            entry = pwd.getpwnam(name)
            return entry.pw_name, entry.pw_uid, entry.pw_gid
        except KeyError:
            continue
    raise RuntimeError("neither user olad nor nobody exists")


class Ola:
    """olad in one of the sandbox's namespaces (the controller's by
    default), its Art-Net plugin bound to `address` (the controller's
    10.0.0.2). `artnet` adds settings of ola-artnet.conf (e.g. {"subnet": 1}).
    start() (or the with block) starts it and waits until its Art-Net device
    is there; stop() ends it by pid."""

    def __init__(self, sb, ns=None, address=None, artnet=None, log_level=3, broadcast=True):
        self.sb = sb
        self.ns = ns or sb.ns_controller
        self.address = address or sb.CONTROLLER
        self.artnet = {"enabled": "true", "ip": self.address}
        self.artnet.update({k: str(v) for k, v in (artnet or {}).items()})
        if self.artnet.get("always_broadcast", "false") != "false":
            raise ValueError("the console keeps discovery: no always_broadcast")
        self.log_level = log_level
        self.broadcast = broadcast
        self.process = None
        self.device = None
        self.config_dir = None
        self.log_path = None
        self.started_at = None

    # -- olad ------------------------------------------------------------------

    def _write_config(self):
        name, uid, gid = _user()
        # olad runs as another user, which cannot pass pytest's temporary
        # folders (0700): its folder is in the system's, named after our pid
        # like a work folder (what a killed run left, harness.leftovers
        # removes), and removed by close().
        self.config_dir = tempfile.mkdtemp(prefix="vknet%d-ola-" % os.getpid())
        os.chmod(self.config_dir, 0o700)
        for plugin in PLUGINS:
            settings = self.artnet if plugin == "artnet" else {"enabled": "false"}
            with open(os.path.join(self.config_dir, "ola-%s.conf" % plugin), "w") as f:
                for key, value in sorted(settings.items()):
                    f.write("%s = %s\n" % (key, value))
        for path in [self.config_dir] + [os.path.join(self.config_dir, p)
                                         for p in os.listdir(self.config_dir)]:
            os.chown(path, uid, gid)
        return name

    def _interface_addresses(self):
        """(interface, [(address/prefix, broadcast or None)]) of the interface
        that holds self.address."""
        out = subprocess.run(["ip", "-n", self.ns, "-o", "-4", "addr", "show"],
                             stdout=subprocess.PIPE, text=True, check=True, timeout=30).stdout
        found = {}
        for line in out.splitlines():
            words = line.split()
            ifname, cidr = words[1], words[3]
            brd = words[words.index("brd") + 1] if "brd" in words else None
            found.setdefault(ifname, []).append((cidr, brd))
        for ifname, addresses in found.items():
            if any(cidr.split("/")[0] == self.address for cidr, _ in addresses):
                return ifname, addresses
        raise RuntimeError("no interface of %s holds %s" % (self.ns, self.address))

    def _give_broadcast(self):
        """OLA sends its ArtPoll (and any broadcast) to the broadcast address
        of its interface as the kernel reports it (SIOCGIFBRDADDR). The
        sandbox adds its addresses without one: that reads 0.0.0.0, a
        datagram for which stays on the namespace's lo. The interface's
        addresses are added again, in order, with their broadcast address
        (10.255.255.255 for 10.0.0.2/8)."""
        ifname, addresses = self._interface_addresses()
        if all(brd for _, brd in addresses):
            return
        for cidr, _ in reversed(addresses):
            subprocess.run(["ip", "-n", self.ns, "addr", "del", cidr, "dev", ifname],
                           check=True, timeout=30)
        for cidr, _ in addresses:
            subprocess.run(["ip", "-n", self.ns, "addr", "add", cidr, "brd", "+", "dev", ifname],
                           check=True, timeout=30)

    def broadcast_address(self):
        """The broadcast address of OLA's interface (None when it has none)."""
        _, addresses = self._interface_addresses()
        return dict(addresses)[[c for c, _ in addresses if c.startswith(self.address + "/")][0]]

    def start(self, timeout=30):
        if self.broadcast:
            self._give_broadcast()
        user = self._write_config()
        self.log_path = os.path.join(self.sb.workdir, "olad-%d.log" % id(self))
        argv = ["setpriv", "--reuid", user, "--regid", user, "--init-groups",
                "olad", "--config-dir", self.config_dir, "--log-level", str(self.log_level),
                "--no-http", "--no-register-with-dns-sd", "--rpc-port", str(RPC_PORT)]
        with open(self.log_path, "wb") as log:
            # ip netns exec and setpriv replace themselves: the pid is olad's.
            self.process = self.sb.exec(self.ns, argv, stdout=log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        self.started_at = time.monotonic()

        def ready():
            if self.process.poll() is not None:
                return True
            try:
                return self.devices()
            except RuntimeError:
                return None

        devices = until(ready, timeout, interval=0.1)
        if self.process.poll() is not None:
            raise RuntimeError("olad ended (exit %s): %s" % (self.process.returncode, self.log()))
        if not devices:
            raise RuntimeError("olad has no device after %ss: %s" % (timeout, self.log()))
        names = [d["name"] for d in devices]
        if len(devices) != 1 or not names[0].replace("-", "").startswith("ArtNet"):
            raise RuntimeError("olad has devices %r, wanted Art-Net alone" % names)
        self.device = devices[0]
        return self

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self, timeout=10):
        if self.process is not None:
            code = self.sb.stop(self.process, timeout)
            self.process = None
            return code
        return None

    def close(self):
        self.stop()
        if self.config_dir:
            shutil.rmtree(self.config_dir, ignore_errors=True)
            self.config_dir = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()
        return False

    # -- the ola_* clients -----------------------------------------------------

    def client(self, *argv, timeout=MAX_CLIENT_SECONDS, stdin=None):
        """Runs one of OLA's command-line clients inside the namespace;
        returns its output, raises when it fails."""
        p = self.sb.exec(self.ns, [str(a) for a in argv], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdin=subprocess.PIPE if stdin else
                         subprocess.DEVNULL)
        try:
            out, err = p.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise RuntimeError("%s took more than %ss" % (argv[0], timeout))
        if p.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(map(str, argv)), p.returncode,
                                                      (err or out).decode().strip()))
        return out.decode()

    def devices(self):
        """olad's devices: [{"id": 1, "name": "Art-Net [10.0.0.2]", "ports":
        [{"id": 0, "direction": "OUT", "text": ...}, ...]}]."""
        devices = []
        for line in self.client("ola_dev_info").splitlines():
            words = line.split()
            if line.startswith("Device "):
                number, _, name = line[len("Device "):].partition(":")
                devices.append({"id": int(number), "name": name.strip(), "ports": []})
            elif words[:1] == ["port"] and devices:
                devices[-1]["ports"].append({"id": int(words[1].rstrip(",")),
                                             "direction": words[2].rstrip(","),
                                             "text": line.strip()})
        return devices

    def output_ports(self):
        device = self.device or self.devices()[0]
        return [p["id"] for p in device["ports"] if p["direction"] == "OUT"]

    def patch(self, universes):
        """Patches OLA universe universes[i] to the Art-Net device's output
        port i; returns {universe: Port-Address} as the ports now say."""
        ports = self.output_ports()
        if len(universes) > len(ports):
            raise ValueError("%d universes, %d output ports" % (len(universes), len(ports)))
        for port, universe in zip(ports, universes):
            self.client("ola_patch", "--device", self.device["id"], "--port", port,
                        "--universe", universe)
        return self.port_addresses()

    def port_addresses(self):
        """{OLA universe: Art-Net Port-Address} of the patched output ports,
        from ola_dev_info ("ArtNet Universe NET:SUBNET:UNIVERSE")."""
        addresses = {}
        for port in self.devices()[0]["ports"]:
            text = port["text"]
            if port["direction"] != "OUT" or "ArtNet Universe" not in text:
                continue
            net, subnet, universe = (int(x) for x in
                                     text.split("ArtNet Universe")[1].split(",")[0].split(":"))
            ola_universe = int(text.split("patched to universe")[1].split()[0].strip(","))
            addresses[ola_universe] = net << 8 | subnet << 4 | universe
        return addresses

    def set_dmx(self, universe, values):
        """One frame of `universe` (ola_set_dmx)."""
        self.client("ola_set_dmx", "--universe", universe,
                    "--dmx", ",".join(str(v) for v in values))

    def stream(self, universe, frames):
        """Sends a list of frames (lists of slot values) on `universe`
        through one ola_streaming_client, each as soon as the last."""
        if len(frames) > MAX_STREAM_FRAMES:
            raise ValueError("at most %d frames" % MAX_STREAM_FRAMES)
        text = "".join(",".join(str(v) for v in frame) + "\n" for frame in frames)
        self.client("ola_streaming_client", "--universe", universe, stdin=text.encode())

    def streaming(self, universe, interval=0.05, limit=30.0, slots=4):
        """A Stream of frames on `universe` until closed (at most `limit`
        seconds): frame i carries slots [universe, i % 256, 1, 2, ...]."""
        return Stream(self, universe, interval, limit, slots)

    def subscribed(self, universe):
        """The addresses of the nodes OLA now sends `universe` to (ola_artnet
        -u: the nodes whose ArtPollReply listed its Port-Address)."""
        out = self.client("ola_artnet", "--device", self.device["id"], "--universe", universe)
        return [line.strip() for line in out.splitlines() if line.strip()]


class Stream:
    """One ola_streaming_client fed a frame every `interval` seconds by a
    thread, for at most `limit` seconds; sent: (time, frame) of each."""

    def __init__(self, ola, universe, interval, limit, slots):
        self.universe = universe
        self.sent = []
        self._stop = threading.Event()
        self.process = ola.sb.exec(ola.ns, ["ola_streaming_client", "--universe", str(universe)],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self._thread = threading.Thread(target=self._run, args=(interval, limit, slots),
                                        daemon=True)
        self._thread.start()

    def frame(self, i, slots):
        return [self.universe & 0xFF, i & 0xFF] + [(k + 1) & 0xFF for k in range(slots - 2)]

    def _run(self, interval, limit, slots):
        deadline = time.monotonic() + limit
        i = 0
        while (not self._stop.is_set() and time.monotonic() < deadline
               and i < MAX_STREAM_FRAMES and self.process.poll() is None):
            frame = self.frame(i, slots)
            try:
                self.process.stdin.write((",".join(map(str, frame)) + "\n").encode())
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                break
            self.sent.append((time.monotonic(), frame))
            i += 1
            self._stop.wait(interval)

    def close(self, timeout=10):
        self._stop.set()
        self._thread.join(timeout)
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
