"""Art-Net as the tests see it: its port, its constants, and the one place
that builds its packets' bytes (ArtDmx, ArtPoll, ArtPollReply) and reads
them back. Field by field as the Art-Net standard lays them out; every
multi-byte field is big-endian unless said otherwise.

    artdmx(1)                      a full ArtDmx for universe 1, 530 bytes
    artdmx(3, 24, sequence=7)      24 slots, 42 bytes
    artdmx(1, data=b"\\xff" * 2)   exactly these slots
    artdmx(1, 24, length=512)      24 slots, its Length field saying 512
    artpoll()                      an ArtPoll, 14 bytes
    artpollreply("10.0.0.1", [1])  an ArtPollReply, 239 bytes, one output port
"""

import hashlib
import socket

ARTNET_PORT = 6454
ARTNET_ID = b"Art-Net\0"
OP_DMX = 0x5000
OP_POLL = 0x2000
OP_POLL_REPLY = 0x2100
PROTOCOL_VERSION = 14
POLL_LENGTH = 14  # an ArtPoll up to and including DiagPriority
POLL_REPLY_LENGTH = 239
BIND_INDEX_OFFSET = 211  # BindIndex: which of a node's replies it is, from 1
HEADER_LENGTH = 18  # an ArtDmx up to and including its Length field
SUBUNI_OFFSET = 14
LENGTH_OFFSET = 16


def slot_pattern(universe, sequence, slots):
    """Slot values that depend on universe and sequence, so that packets
    differ from one another."""
    return bytes(((i * 7) + universe * 13 + sequence * 31 + 1) & 0xFF for i in range(slots))


def artdmx(universe, slots=512, net=0, sequence=0, version=PROTOCOL_VERSION, data=None,
           length=None):
    """An ArtDmx packet. `universe` is the SubUni byte, `net` the Net byte;
    without `data` the slots are slot_pattern(universe, sequence, slots).
    `length` is the Length field's value when it is not to match the slots
    carried (a malformed packet); by default it is their number."""
    data = slot_pattern(universe, sequence, slots) if data is None else bytes(data)
    length = len(data) if length is None else length
    return b"".join([
        ARTNET_ID,                              # 0-7   ID: "Art-Net" and a zero byte
        OP_DMX.to_bytes(2, "little"),           # 8-9   OpCode, low byte first: 0x00 0x50
        (version & 0xFFFF).to_bytes(2, "big"),  # 10-11 ProtVer, high byte first
        bytes([sequence & 0xFF]),               # 12    Sequence (0: not used)
        bytes([0]),                             # 13    Physical: the input port
        bytes([universe & 0xFF]),               # 14    SubUni: Sub-Net and Universe
        bytes([net & 0xFF]),                    # 15    Net
        length.to_bytes(2, "big"),              # 16-17 Length of the slots, high byte first
        data,                                   # 18-   the DMX512 slots
    ])


def artpoll(talk_to_me=0x02, priority=0x00):
    """An ArtPoll packet (14 bytes): not ArtDmx, never forwarded."""
    return b"".join([
        ARTNET_ID,                                   # 0-7   ID
        OP_POLL.to_bytes(2, "little"),               # 8-9   OpCode 0x2000, low byte first
        PROTOCOL_VERSION.to_bytes(2, "big"),         # 10-11 ProtVer
        bytes([talk_to_me]),                         # 12    Flags
        bytes([priority]),                           # 13    DiagPriority
    ])


# ArtPollReply field values of the stand-in node (Art-Net 4).
STYLE_NODE = 0x00
PORT_TYPE_DMX_OUTPUT = 0x80  # bit 7: output; bits 5-0: DMX512
GOOD_OUTPUT_TRANSMITTING = 0x80
STATUS1 = 0xD0       # indicators normal, Port-Addresses set by front panel
STATUS2 = 0x08       # 15-bit Port-Address
ESTA_PROTOTYPE = 0x7FF0


def _fixed(text, size):
    data = text.encode("ascii") if isinstance(text, str) else bytes(text)
    return data[:size - 1].ljust(size, b"\0")


def artpollreply(ip="10.0.0.1", universes=(), bind_index=1, net=0, subswitch=0,
                 swout=None, num_ports=None, port_type=PORT_TYPE_DMX_OUTPUT,
                 short_name="stand-in node", long_name="Art-Net stand-in node of the tests",
                 node_report="#0001 [0000] ready", mac=b"\0" * 6, bind_ip=None,
                 style=STYLE_NODE, oem=0xFFFF, esta=ESTA_PROTOTYPE, version=1,
                 status1=STATUS1, status2=STATUS2):
    """An Art-Net 4 ArtPollReply (239 bytes) listing up to four output
    ports: `universes` gives their universe nibbles (SwOut) unless `swout`
    gives the bytes whole; NumPorts is their number unless `num_ports` says
    otherwise. Field by field as the Art-Net standard lays them out."""
    swout = list(swout if swout is not None else [u & 0x0F for u in universes])
    count = len(swout) if num_ports is None else num_ports
    ports = len(swout)
    if ports > 4:
        raise ValueError("an ArtPollReply has four ports")
    packed_ip = socket.inet_aton(ip)
    data = b"".join([
        ARTNET_ID,                                   # 0-7     ID
        OP_POLL_REPLY.to_bytes(2, "little"),         # 8-9     OpCode 0x2100, low byte first
        packed_ip,                                   # 10-13   IP
        ARTNET_PORT.to_bytes(2, "little"),           # 14-15   Port 0x1936, low byte first
        version.to_bytes(2, "big"),                  # 16-17   VersInfoH, VersInfoL
        bytes([net & 0x7F, subswitch & 0x0F]),       # 18-19   NetSwitch, SubSwitch
        oem.to_bytes(2, "big"),                      # 20-21   OemHi, Oem
        bytes([0, status1]),                         # 22-23   UbeaVersion, Status1
        esta.to_bytes(2, "little"),                  # 24-25   EstaManLo, EstaManHi
        _fixed(short_name, 18),                      # 26-43   ShortName
        _fixed(long_name, 64),                       # 44-107  LongName
        _fixed(node_report, 64),                     # 108-171 NodeReport
        count.to_bytes(2, "big"),                    # 172-173 NumPortsHi, NumPortsLo
        bytes([port_type] * ports).ljust(4, b"\0"),  # 174-177 PortTypes
        bytes(4),                                    # 178-181 GoodInput
        bytes([GOOD_OUTPUT_TRANSMITTING] * ports).ljust(4, b"\0"),  # 182-185 GoodOutputA
        bytes(4),                                    # 186-189 SwIn
        bytes(swout).ljust(4, b"\0"),                # 190-193 SwOut
        bytes([0, 0, 0]),                            # 194-196 AcnPriority, SwMacro, SwRemote
        bytes(3),                                    # 197-199 Spare
        bytes([style]),                              # 200     Style
        bytes(mac),                                  # 201-206 MAC, high byte first
        socket.inet_aton(bind_ip or ip),             # 207-210 BindIp
        bytes([bind_index, status2]),                # 211-212 BindIndex, Status2
        bytes(4),                                    # 213-216 GoodOutputB
        bytes([0]),                                  # 217     Status3
        bytes(6),                                    # 218-223 DefaultRespUID
        bytes(2),                                    # 224-225 User
        bytes(2),                                    # 226-227 RefreshRate
        bytes(11),                                   # 228-238 Filler
    ])
    assert len(data) == POLL_REPLY_LENGTH
    return data


def opcode_of(data):
    """The OpCode of an Art-Net packet, or None when `data` is not one."""
    if len(data) < 10 or data[:8] != ARTNET_ID:
        return None
    return int.from_bytes(data[8:10], "little")


def is_poll(data):
    """An ArtPoll of protocol version 14 or later, at least 14 bytes."""
    return (len(data) >= POLL_LENGTH and opcode_of(data) == OP_POLL
            and int.from_bytes(data[10:12], "big") >= PROTOCOL_VERSION)


def is_poll_reply(data):
    return len(data) == POLL_REPLY_LENGTH and opcode_of(data) == OP_POLL_REPLY


def universe_of(data):
    """The SubUni byte of a datagram, or None when it is too short."""
    return data[SUBUNI_OFFSET] if len(data) > SUBUNI_OFFSET else None


def with_bytes(data, offset, values):
    """`data` with the bytes at `offset` replaced by `values`."""
    data = bytearray(data)
    data[offset:offset + len(values)] = values
    return bytes(data)


def summary(data):
    """A datagram in one line: length, universe, its first 8 bytes, a hash."""
    head = data[:8].decode("latin-1").encode("unicode_escape").decode()
    return "%dB u%s '%s' sha1:%s" % (len(data), universe_of(data), head,
                                     hashlib.sha1(data).hexdigest()[:8])
