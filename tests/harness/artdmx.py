"""Art-Net packets as the tests send them: the one place that builds their
bytes. Field by field as the Art-Net standard lays them out; every
multi-byte field is big-endian unless said otherwise.

    artdmx(1)                      a full ArtDmx for universe 1, 530 bytes
    artdmx(3, 24, sequence=7)      24 slots, 42 bytes
    artdmx(1, data=b"\\xff" * 2)   exactly these slots
    artdmx(1, 24, length=512)      24 slots, its Length field saying 512
"""

ARTNET_ID = b"Art-Net\0"
OP_DMX = 0x5000
OP_POLL = 0x2000
PROTOCOL_VERSION = 14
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


def universe_of(data):
    """The SubUni byte of a datagram, or None when it is too short."""
    return data[SUBUNI_OFFSET] if len(data) > SUBUNI_OFFSET else None


def with_bytes(data, offset, values):
    """`data` with the bytes at `offset` replaced by `values`."""
    data = bytearray(data)
    data[offset:offset + len(values)] = values
    return bytes(data)
