"""Run inside a sandbox's router namespace by loadgen.Traffic.datagram_memory:
binds a UDP socket on ADDRESS:PORT that does not read, says "ready", and
once told (a line on stdin) prints the receive memory its queue holds
(SO_MEMINFO's first word) and the number of datagrams in it.

    /usr/bin/python3 memory_probe.py ADDRESS PORT
"""

import socket
import struct
import sys

SO_MEMINFO = 55


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((sys.argv[1], int(sys.argv[2])))
    print("ready", flush=True)
    sys.stdin.readline()
    used = struct.unpack("9I", s.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))[0]
    s.setblocking(False)
    count = 0
    while True:
        try:
            s.recv(65536)
        except BlockingIOError:
            break
        count += 1
    print(used, count, flush=True)


if __name__ == "__main__":
    main()
