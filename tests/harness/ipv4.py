"""Raw IPv4 datagrams: a UDP datagram with its IP header, for a raw socket
that writes it whole, any source address included (Net.inject)."""

import socket
import struct


def ipv4_checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_udp(source, destination, payload, identification=1):
    """An IPv4 datagram carrying one UDP datagram; `source` and
    `destination` are (address, port). The UDP checksum is left 0 (none),
    which IPv4 allows."""
    udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s",
                         0x45,                  # version 4, header of 5 words
                         0,                     # DSCP and ECN
                         20 + len(udp),         # total length
                         identification & 0xFFFF,
                         0x4000,                # flags: don't fragment
                         64,                    # TTL
                         socket.IPPROTO_UDP,
                         0,                     # header checksum, filled in below
                         socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
    header = header[:10] + struct.pack("!H", ipv4_checksum(header)) + header[12:]
    return header + udp
