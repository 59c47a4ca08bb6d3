"""A private network for velkin under Wine, built from network namespaces.

    controller ns                router ns                      receivers ns
    10.0.0.2/8  <--veth-->  10.0.0.1/8 | 2.0.0.1/8  <--veth-->  2.0.0.10/8, ...

velkin.exe runs under Wine inside the router namespace, so its sockets (which
belong to the prefix's wineserver) see exactly the router's two interfaces.
Nothing here ever sends outside the namespaces it made: the veth pairs are
created with both ends already inside them, and the root namespace never holds
any of their addresses.

    with Sandbox(receivers=("2.0.0.10", "2.0.0.11")) as sb:
        sb.write_settings(b"h\\n1\\n2.0.0.10\\n")
        sb.start_velkin()
        sb.wait_for_port()
        sb.exec(sb.ns_receivers, [...])

On leaving the block every process it started is ended by pid, the prefix's
wineserver is stopped (`wineserver -k`) and the namespaces are deleted, also
when the block raised. The namespaces are named after the test's pid: what a killed
test left, the next test command removes (harness.leftovers). The work
folder (logs, captures) is made in Sandbox.work_base: pytest's temporary
folder of the session in the tests (tests/conftest.py), else the system's
temporary folder, named after the pid as well; it goes with the sandbox
unless VELKIN_NET_KEEP is set, which keeps it in the system's temporary
folder.
"""

import itertools
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from . import leftovers, paths, processes, udp_sockets, wineprefix
from .artnet import ARTNET_PORT
from .wait import until

RECEIVE_ADDRESS = "10.0.0.1"
SEND_ADDRESS = "2.0.0.1"


def _exit_on_sigterm(signum, frame):
    sys.exit(128 + signum)


def _run(argv, check=True):
    """Runs a short command (ip, wineserver) and returns its output."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, timeout=60)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), result.returncode,
                                                   result.stderr.strip()))
    return result.stdout


class Sandbox:
    """Three namespaces (controller, router, receivers) joined by two veth
    pairs. Attributes:

    ns_controller, ns_router, ns_receivers   namespace names
    CONTROLLER                               the controller's first address
    RECEIVERS                                the receivers' addresses
    if_controller                            controller's veth (10.0.0.2)
    if_router_receive                        router's veth towards the controller
                                             (holds 10.0.0.1, or 10.0.0.254 when
                                             receive_address=False)
    if_router_send                           router's veth towards the receivers
                                             (holds 2.0.0.1, or 2.0.0.254 when
                                             send_address=False)
    if_receivers                             receivers' veth (every receiver address)
    router_receive_address, router_send_address   what the router's veths hold
    wine_env                                 the environment Wine processes get
    prefix                                   $WINEPREFIX
    """

    CONTROLLER = "10.0.0.2"
    RECEIVE_ADDRESS = RECEIVE_ADDRESS
    SEND_ADDRESS = SEND_ADDRESS
    # The router's addresses when the real one is left out: the link stays
    # usable, only the address velkin binds is missing.
    RECEIVE_FALLBACK = "10.0.0.254"
    SEND_FALLBACK = "2.0.0.254"
    _serials = itertools.count(1)
    # Where work folders are made (None: the system's temporary folder).
    work_base = None

    def __init__(self, receivers=("2.0.0.10", "2.0.0.11", "2.0.0.12"),
                 receive_address=True, send_address=True, velkin_exe=None, wine_root=None,
                 wineserver_nofile=None):
        self.RECEIVERS = tuple(receivers)
        self.receive_address = receive_address
        self.send_address = send_address
        self.velkin_exe = velkin_exe or paths.velkin_exe()
        self._wine_root = wine_root
        # A limit on the files the wineserver may hold (its sockets among them).
        self.wineserver_nofile = wineserver_nofile
        tag = "%d-%d" % (os.getpid(), next(Sandbox._serials))
        self.ns_controller = "vknet%sc" % tag
        self.ns_router = "vknet%sr" % tag
        self.ns_receivers = "vknet%sx" % tag
        # Interface names live inside the namespaces, so they need not be
        # unique across runs; they are anyway short enough for IFNAMSIZ.
        self.if_controller = "vkc0"
        self.if_router_receive = "vkr0"
        self.if_router_send = "vkr1"
        self.if_receivers = "vkx0"
        self.router_receive_address = RECEIVE_ADDRESS if receive_address else self.RECEIVE_FALLBACK
        self.router_send_address = SEND_ADDRESS if send_address else self.SEND_FALLBACK
        self._namespaces = []
        self._processes = []
        self._settings_written = False
        self._wineserver_started = False
        self.workdir = None
        self.wine_env = None
        self.prefix = None
        self._old_sigterm = None

    # -- set-up and teardown -------------------------------------------------

    def __enter__(self):
        # A test ended by SIGTERM (ctest's timeout, a user) still cleans up:
        # the signal becomes SystemExit, which runs __exit__.
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            try:
                self._old_sigterm = signal.signal(signal.SIGTERM, _exit_on_sigterm)
            except ValueError:  # not the main thread
                self._old_sigterm = None
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _setup(self):
        self.wine_env = dict(os.environ)
        self.wine_env.update(wineprefix.read_env(self._wine_root))
        self.prefix = self.wine_env["WINEPREFIX"]
        if not os.path.isdir(os.path.join(self.prefix, "drive_c")):
            raise RuntimeError("no Wine prefix at %s" % self.prefix)
        if not os.path.exists(self.velkin_exe):
            raise RuntimeError("no velkin.exe at %s" % self.velkin_exe)
        keep = os.environ.get("VELKIN_NET_KEEP")
        self.workdir = tempfile.mkdtemp(prefix="vknet%d-" % os.getpid(),
                                        dir=None if keep else self.work_base)

        for ns in (self.ns_controller, self.ns_router, self.ns_receivers):
            # A namespace left over from an earlier process with the same pid.
            _run(["ip", "netns", "del", ns], check=False)
            _run(["ip", "netns", "add", ns])
            self._namespaces.append(ns)
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])

        # Both ends are created inside their namespaces: nothing appears in
        # the root namespace, not even for a moment.
        _run(["ip", "link", "add", self.if_controller, "netns", self.ns_controller, "type", "veth",
              "peer", "name", self.if_router_receive, "netns", self.ns_router])
        _run(["ip", "link", "add", self.if_router_send, "netns", self.ns_router, "type", "veth",
              "peer", "name", self.if_receivers, "netns", self.ns_receivers])

        self._add_address(self.ns_controller, self.if_controller, self.CONTROLLER)
        self._add_address(self.ns_router, self.if_router_receive, self.router_receive_address)
        self._add_address(self.ns_router, self.if_router_send, self.router_send_address)
        for address in self.RECEIVERS:
            self._add_address(self.ns_receivers, self.if_receivers, address)
        for ns, ifname in self._links():
            _run(["ip", "-n", ns, "link", "set", ifname, "up"])
        self.wait_links_up()

    def _links(self):
        return ((self.ns_controller, self.if_controller),
                (self.ns_router, self.if_router_receive),
                (self.ns_router, self.if_router_send),
                (self.ns_receivers, self.if_receivers))

    def _add_address(self, ns, ifname, address, prefix=8):
        _run(["ip", "-n", ns, "addr", "add", "%s/%d" % (address, prefix), "dev", ifname])

    def links_down(self):
        """The sandbox's links that have no carrier yet, as (ns, ifname)."""
        return [(ns, ifname) for ns, ifname in self._links()
                if "LOWER_UP" not in _run(["ip", "-n", ns, "link", "show", ifname])]

    def wait_links_up(self, timeout=10):
        if not until(lambda: not self.links_down(), timeout):
            raise RuntimeError("links still down after %ss: %s" % (timeout, self.links_down()))

    def close(self):
        """Ends every process started here (by pid), stops the prefix's
        wineserver, deletes the namespaces and the settings file written
        here. Every step runs, even when an earlier one was cut short (the
        test's time running out in the middle of it)."""
        processes.each_step(self._end_processes, self._end_wineserver, self._delete_namespaces,
                       self._remove_files)

    def _end_processes(self):
        processes.stop_all(reversed(self._processes))
        self._processes = []

    def _end_wineserver(self):
        if self.wine_env is not None and self._wineserver_started:
            self._stop_wineserver()

    def _delete_namespaces(self):
        # However the wineserver ended, the namespaces go.
        while self._namespaces:
            _run(["ip", "netns", "del", self._namespaces[-1]], check=False)
            self._namespaces.pop()

    def _remove_files(self):
        if self._settings_written:
            try:
                os.unlink(self.settings_path())
            except OSError:
                pass
            self._settings_written = False
        if self.workdir and os.path.isdir(self.workdir):
            if os.environ.get("VELKIN_NET_KEEP"):
                # Kept on purpose: the sweep of dead runs' leftovers leaves it.
                open(os.path.join(self.workdir, leftovers.KEPT), "w").close()
            else:
                shutil.rmtree(self.workdir, ignore_errors=True)
        if self._old_sigterm is not None:
            signal.signal(signal.SIGTERM, self._old_sigterm)
            self._old_sigterm = None

    def _stop_wineserver(self):
        self._wineserver_started = False
        wineprefix.stop_wineserver(self.wine_env)

    # -- the network ---------------------------------------------------------

    def add_controller_address(self, address, prefix=8):
        """Another address on the controller's veth (e.g. 10.0.0.3)."""
        self._add_address(self.ns_controller, self.if_controller, address, prefix)

    # The link of the path back: receivers' end, controller's end.
    BACK_RECEIVERS = "192.168.77.1"
    BACK_CONTROLLER = "192.168.77.2"

    def add_path_back(self):
        """A path from the 2.x network back to the 10.x network, as a site
        whose networks are routed to each other has: a veth pair between the
        receivers (vkx1) and the controller (vkc1), both forwarding, the
        receivers answering ARP for 10.x addresses on vkx0 (proxy ARP) and
        routing 10.0.0.0/8 to the controller. A datagram the router sends to
        10.0.0.1 out of vkr1 then comes back in on vkr0. Once per sandbox."""
        if getattr(self, "_path_back", False):
            return
        _run(["ip", "link", "add", "vkx1", "netns", self.ns_receivers, "type", "veth",
              "peer", "name", "vkc1", "netns", self.ns_controller])
        self._add_address(self.ns_receivers, "vkx1", self.BACK_RECEIVERS, 30)
        self._add_address(self.ns_controller, "vkc1", self.BACK_CONTROLLER, 30)
        for ns, ifname in ((self.ns_receivers, "vkx1"), (self.ns_controller, "vkc1")):
            _run(["ip", "-n", ns, "link", "set", ifname, "up"])
            self.sysctl(ns, "net.ipv4.ip_forward", 1)
        self.sysctl(self.ns_receivers, "net.ipv4.conf.%s.proxy_arp" % self.if_receivers, 1)
        self.sysctl(self.ns_receivers, "net.ipv4.neigh.%s.proxy_delay" % self.if_receivers, 0)
        _run(["ip", "-n", self.ns_receivers, "route", "add", "10.0.0.0/8",
              "via", self.BACK_CONTROLLER])
        # The router takes a datagram from its own 2.0.0.1 in on vkr0, and so
        # does the controller on vkc1 should it hold 2.0.0.1 too.
        self.sysctl(self.ns_router, "net.ipv4.conf.%s.accept_local" % self.if_router_receive, 1)
        self.sysctl(self.ns_controller, "net.ipv4.conf.vkc1.accept_local", 1)
        # A failed resolution of a 10.x address on vkr1 from before is retried.
        _run(["ip", "-n", self.ns_router, "neigh", "flush", "dev", self.if_router_send])
        if not until(lambda: "LOWER_UP" in _run(["ip", "-n", self.ns_controller, "link", "show",
                                                "vkc1"]), 10):
            raise RuntimeError("the path back's link stays down")
        self._path_back = True

    def sysctl(self, ns, key, value):
        """Sets a sysctl inside one of the sandbox's namespaces, e.g.
        sb.sysctl(sb.ns_router, "net.ipv4.conf.vkr0.accept_local", 1)."""
        if ns not in self._namespaces:
            raise ValueError("%s is not one of this sandbox's namespaces" % ns)
        _run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", "%s=%s" % (key, value)])

    def set_link(self, ns, ifname, up):
        """Takes one of the sandbox's interfaces down or up."""
        _run(["ip", "-n", ns, "link", "set", ifname, "up" if up else "down"])

    def link_counters(self, ns, ifname):
        """The interface's packet counters: {'rx_packets': .., 'tx_packets': ..}."""
        text = _run(["ip", "netns", "exec", ns, "cat",
                     "/sys/class/net/%s/statistics/rx_packets" % ifname,
                     "/sys/class/net/%s/statistics/tx_packets" % ifname]).split()
        return {"rx_packets": int(text[0]), "tx_packets": int(text[1])}

    def udp_sockets(self, ns=None):
        """The UDP sockets of a namespace as (local address, port) pairs, from
        /proc/net/udp as seen inside it."""
        return udp_sockets.bound(ns or self.ns_router)

    def wait_for_port(self, timeout=30, port=ARTNET_PORT, count=1, process=None):
        """Waits until `count` sockets listen on UDP port `port` of 10.0.0.1 or
        0.0.0.0 in the router namespace (Wine binds an interface's address as
        0.0.0.0 on that interface). Raises on timeout, or when `process` (a
        Popen) ends first. Returns the sockets found."""
        def bound():
            return [s for s in self.udp_sockets()
                    if s[1] == port and s[0] in (RECEIVE_ADDRESS, "0.0.0.0")]

        def done():
            return len(bound()) >= count or (process is not None and process.poll() is not None)

        until(done, timeout)
        found = bound()
        if len(found) >= count:
            return found
        if process is not None and process.poll() is not None:
            raise RuntimeError("process %d ended (exit %d) before UDP port %d was bound"
                               % (process.pid, process.returncode, port))
        raise RuntimeError("after %ss, %d socket(s) on UDP port %d in %s, wanted %d"
                           % (timeout, len(found), port, self.ns_router, count))

    # -- processes -----------------------------------------------------------

    def exec(self, ns, argv, **kw):
        """Starts a command inside one of the sandbox's namespaces; Popen.
        `ip netns exec` replaces itself with the command, so the pid is the
        command's own."""
        if ns not in self._namespaces:
            raise ValueError("%s is not one of this sandbox's namespaces" % ns)
        p = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kw)
        self._processes.append(p)
        return p

    def _ensure_wineserver(self):
        """Restarts the prefix's wineserver inside the router namespace, once
        per sandbox: Wine's sockets belong to it, so it must be there."""
        if self._wineserver_started:
            return
        self._stop_wineserver()
        self._wineserver_started = True
        # -p: it stays until `wineserver -k` rather than leaving between runs.
        argv = ["ip", "netns", "exec", self.ns_router, "wineserver", "-p"]
        if self.wineserver_nofile:
            n = int(self.wineserver_nofile)
            argv = ["prlimit", "--nofile=%d:%d" % (n, n), "--"] + argv
        subprocess.run(argv, env=self.wine_env, check=True, timeout=30)

    def wine(self, exe, *args, **kw):
        """Starts a Windows executable under the sandbox's prefix inside the
        router namespace; Popen. Output goes to a log file in self.workdir
        unless stdout/stderr are given."""
        self._ensure_wineserver()
        log = None
        if "stdout" not in kw or "stderr" not in kw:
            name = "%s-%d.log" % (os.path.basename(exe), len(self._processes))
            log = open(os.path.join(self.workdir, name), "wb")
            kw.setdefault("stdout", log)
            kw.setdefault("stderr", subprocess.STDOUT)
        env = dict(self.wine_env)
        env.update(kw.pop("env", {}))
        try:
            return self.exec(self.ns_router, ["wine", exe] + [str(a) for a in args], env=env, **kw)
        finally:
            if log is not None:
                log.close()

    def start_velkin(self, *args, **kw):
        """velkin.exe under Wine inside the router namespace; Popen."""
        return self.wine(self.velkin_exe, *args, **kw)

    def stop(self, process, timeout=10):
        """Ends one process started here, by its pid; returns its exit code."""
        return processes.stop(process, timeout)

    # -- files in the prefix ---------------------------------------------------

    def settings_path(self):
        return os.path.join(self.prefix, "drive_c", "Zendrel.cfg")

    def write_settings(self, data):
        """Writes C:\\Zendrel.cfg, byte for byte."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        with open(self.settings_path(), "wb") as f:
            f.write(data)
        self._settings_written = True
