"""Entering a sandbox's network namespaces from the test process: a socket
made inside one (setns(2) for the moment of making it) stays there,
whichever thread then uses it.

    s = socket_in(sb.ns_controller, lambda: peer.udp_socket("10.0.0.2"))
"""

import ctypes
import fcntl
import os

CLONE_NEWNET = 0x40000000
SIOCGSKNS = 0x894C  # a socket's network namespace, as a file descriptor

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "setns: %s" % os.strerror(error))


def socket_in(ns, make):
    """The socket make() returns, made while this thread is inside network
    namespace `ns`; the thread is back in its own namespace afterwards. The
    socket's own namespace is checked: nothing a test sends may leave the
    sandbox."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(os.path.join("/run/netns", ns), os.O_RDONLY)
        try:
            _setns(target)
            try:
                s = make()
            finally:
                _setns(own)
            try:
                inside = fcntl.ioctl(s.fileno(), SIOCGSKNS)
                try:
                    same = os.fstat(inside).st_ino == os.fstat(target).st_ino
                finally:
                    os.close(inside)
                if not same:
                    raise RuntimeError("a socket meant for namespace %s is not in it" % ns)
            except BaseException:
                s.close()
                raise
            return s
        finally:
            os.close(target)
    finally:
        os.close(own)
