#!/usr/bin/env python3
"""Builds an experimental copy of velkin.exe whose read handler drains the
socket: on each FD_READ it receives until recvfrom fails with WSAEWOULDBLOCK
or COUNT datagrams were taken, forwarding each in order, then returns to the
message loop. The repository's sources are not touched: they are copied to
DIR/src, the copy is changed and built in DIR/build with MinGW-w64.

    drain_copy.py COUNT DIR      -> DIR/build/velkin.exe
"""

import os
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COPIED = ["CMakeLists.txt", "cmake", "routing", "artnet", "ui"]

ORIGINAL_START = "void ReceiveDatagram()\n{"
DRAINING = """void ReceiveDatagram()
{
    // Drains the queue, up to DRAIN_LIMIT datagrams, before returning to the
    // message loop.
    const int DRAIN_LIMIT = %d;
    for (int taken = 0; taken < DRAIN_LIMIT; ++taken) {
        sockaddr_in sender;
        int senderLength = sizeof sender;
        int length = recvfrom(ReceiveSocket, (char *)ReceiveBuffer, RECEIVE_LENGTH, 0,
                              (sockaddr *)&sender, &senderLength);
        if (length == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEWOULDBLOCK)
                return;
            continue;  // e.g. WSAEMSGSIZE: that datagram is dropped
        }
        int universe = ForwardedUniverse(ReceiveBuffer, length, &sender);
        if (universe >= 0)
            ForwardUniverse((uint8_t)universe, length);
    }
}
"""


def main():
    if len(sys.argv) != 3 or not sys.argv[1].isdigit() or not 1 <= int(sys.argv[1]) <= 1024:
        sys.exit("usage: drain_copy.py COUNT(1-1024) DIR")
    count, out = int(sys.argv[1]), os.path.abspath(sys.argv[2])
    src = os.path.join(out, "src")
    if os.path.isdir(src):
        shutil.rmtree(src)
    os.makedirs(src)
    for name in COPIED:
        path = os.path.join(REPO, name)
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(src, name))
        else:
            shutil.copy2(path, os.path.join(src, name))

    forwarding = os.path.join(src, "artnet", "forwarding.cpp")
    with open(forwarding) as f:
        text = f.read()
    start = text.find(ORIGINAL_START)
    end = text.find("\n}\n", start)
    if start < 0 or end < 0:
        sys.exit("drain_copy.py: no ReceiveDatagram() in %s" % forwarding)
    text = text[:start] + DRAINING % count + text[end + 3:]
    with open(forwarding, "w") as f:
        f.write(text)

    build = os.path.join(out, "build")
    subprocess.run(["cmake", "-S", src, "-B", build,
                    "--toolchain", os.path.join(src, "cmake", "toolchain-mingw.cmake"),
                    "-DCMAKE_BUILD_TYPE=Release", "-DVELKIN_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j4", "--target", "velkin"], check=True,
                   stdout=subprocess.DEVNULL)
    print("built %s (read handler drains up to %d datagrams)" % (
        os.path.join(build, "velkin.exe"), count))


if __name__ == "__main__":
    main()
