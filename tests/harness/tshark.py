"""Packet captures read by tshark: one row of named fields per frame.

    rows = fields("cap.pcap", ["eth.src", "ip.dst", "udp.dstport", "udp.payload",
                               "artnet.output.universe"])
    rows[0]["udp.dstport"]  -> "6454"   (text as tshark prints it; "" when absent)

UDP port 6454 is dissected as Art-Net. Bytes fields (udp.payload) come as hex
text: bytes.fromhex(row["udp.payload"]). Where a field occurs more than once
in a frame (an ICMP error quoting a datagram), the first occurrence is given,
or all of them with every_occurrence=True.
"""

import subprocess

ARTNET = "udp.port==6454,artnet"


def fields(path, names, display_filter=None, decode_as=(ARTNET,), every_occurrence=False,
           timeout=300):
    """One dict per frame of the capture (or per frame that display_filter
    passes), its keys the field names. With every_occurrence, a field that
    occurs more than once in a frame gives all its values, joined by commas."""
    argv = ["tshark", "-r", path, "-n", "-T", "fields", "-E", "separator=\t",
            "-E", "occurrence=a" if every_occurrence else "occurrence=f", "-E", "aggregator=,"]
    for rule in decode_as:
        argv += ["-d", rule]
    if display_filter:
        argv += ["-Y", display_filter]
    for name in names:
        argv += ["-e", name]
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError("tshark -r %s failed (%d): %s" % (path, result.returncode,
                                                             result.stderr.strip()))
    lines = result.stdout.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    rows = []
    for line in lines:
        values = line.split("\t")
        if len(values) != len(names):
            raise RuntimeError("tshark printed %d fields where %d were asked: %r"
                               % (len(values), len(names), line))
        rows.append(dict(zip(names, values)))
    return rows


def flag(value):
    """A boolean field's text ("1", "True", "0", "False", "") as a bool."""
    return value in ("1", "True", "true")


def number(value, default=None):
    """A number field's text (decimal or 0x hex) as an int; `default` when absent."""
    if not value:
        return default
    return int(value, 16) if value.lower().startswith("0x") else int(value, 10)


# The fields of every ArtPollReply row besides its own: where it came from
# and went, when, and its Art-Net header.
POLL_REPLY_CONTEXT = ("frame.number", "frame.time_epoch", "ip.src", "ip.dst", "udp.srcport",
                      "udp.dstport", "udp.length", "artnet.header.id", "artnet.header.opcode",
                      "artnet.header.protver")
OP_POLL_REPLY = 0x2100
_poll_reply_fields = None


def poll_reply_fields():
    """The names of the Art-Net dissector's ArtPollReply fields that carry a
    value (artnet.poll_reply.*, as `tshark -G fields` lists them; the
    subtrees with no value of their own are left out)."""
    global _poll_reply_fields
    if _poll_reply_fields is None:
        result = subprocess.run(["tshark", "-G", "fields"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, timeout=120, check=True)
        names = []
        for line in result.stdout.splitlines():
            columns = line.split("\t")
            if (len(columns) > 3 and columns[0] == "F"
                    and columns[2].startswith("artnet.poll_reply.") and columns[3] != "FT_NONE"):
                names.append(columns[2])
        if not names:
            raise RuntimeError("tshark knows no artnet.poll_reply fields")
        _poll_reply_fields = tuple(names)
    return _poll_reply_fields


def poll_replies(path, display_filter=None, timeout=300):
    """Every ArtPollReply in a capture (OpCode 0x2100 on UDP port 6454),
    one dict per frame: each field of poll_reply_fields() as tshark prints
    it ("" when absent), the POLL_REPLY_CONTEXT fields, and "payload", the
    UDP payload as bytes (for what the dissector does not name: GoodOutputB,
    Status3, DefaultRespUID, User, RefreshRate, the filler). The capture may
    be of the "any" device (capture.Capture) or of one interface."""
    rule = "artnet.header.opcode == 0x%04x" % OP_POLL_REPLY
    if display_filter:
        rule = "(%s) && (%s)" % (rule, display_filter)
    names = POLL_REPLY_CONTEXT + poll_reply_fields() + ("udp.payload",)
    rows = fields(path, names, display_filter=rule, timeout=timeout)
    for row in rows:
        row["payload"] = bytes.fromhex(row.pop("udp.payload").replace(":", ""))
    return rows
