"""The Yarrier wire format, as the appliance speaks it (stdlib only).

Messages have no length prefix: a reader finds the end of a message only by parsing its fields.
Every integer is big-endian. A header is int32 msgId + byte msgType (0..7); a "bytes" field is an
int32 N followed by N bytes; a "string" field is a bytes field whose last byte is the NUL.

Packers return bytes. `StreamParser` takes the bytes of one direction of a link in any chunking
and yields whole `Message` records; it keeps an incomplete tail until more bytes arrive and stops
for good at the first malformed message (the offset and reason are kept in `error`).
"""

import struct
import time

MSG_PAYLOAD = 0
MSG_ACK = 1
MSG_CONNECT = 2
MSG_DISCONNECT = 3
MSG_REDIRECT = 4
MSG_HEARTBEAT = 5
MSG_MSGDONE = 6
MSG_DUPLICATE_YUID = 7

CONNECT_VERSION = 6
AGENT_MSG_ID = 1  # every message the agent originates carries this id

TYPE_NAMES = {
    MSG_PAYLOAD: "payload",
    MSG_ACK: "ack",
    MSG_CONNECT: "connect",
    MSG_DISCONNECT: "disconnect",
    MSG_REDIRECT: "redirect",
    MSG_HEARTBEAT: "heartbeat",
    MSG_MSGDONE: "msgdone",
    MSG_DUPLICATE_YUID: "duplicate_yuid",
}
TYPE_BY_NAME = {v: k for k, v in TYPE_NAMES.items()}

# Receive limits of the agent's unpackers (destination capacity, NUL included). The appliance
# parser applies the same ones to the connect strings so that an agent overrunning them shows.
MAX_MACHINE_ID = 64
MAX_PLUGIN_ID_LIST = 2048
MAX_AGENT_INFO = 2048
MAX_REDIRECT_HOST = 256
# Payloads from plugins may be large; this only keeps a broken length from eating memory.
MAX_PAYLOAD = 64 * 1024 * 1024


# ---------------------------------------------------------------------------------------------
# Packers


def pack_byte(value):
    return struct.pack(">B", value & 0xFF)


def pack_int16(value):
    return struct.pack(">H", value & 0xFFFF)


def pack_int32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def pack_int64(value):
    value &= 0xFFFFFFFFFFFFFFFF
    return pack_int32(value >> 32) + pack_int32(value)


def pack_bytes(data):
    data = bytes(data)
    return pack_int32(len(data)) + data


def pack_string(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return pack_bytes(bytes(text) + b"\0")


def pack_header(msg_id, msg_type):
    return pack_int32(msg_id) + pack_byte(msg_type)


def pack_payload(msg_id, plugin_id, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return pack_header(msg_id, MSG_PAYLOAD) + pack_int16(plugin_id) + pack_bytes(data)


def pack_ack(acked_id, msg_id=AGENT_MSG_ID):
    return pack_header(msg_id, MSG_ACK) + pack_int32(acked_id)


def pack_connect(machine_id, plugin_ids, agent_info, version=CONNECT_VERSION, msg_id=AGENT_MSG_ID):
    out = pack_header(msg_id, MSG_CONNECT) + pack_int16(version)
    out += pack_string(machine_id) + pack_string(plugin_ids)
    if version >= 6:
        out += pack_string(agent_info)
    return out


def pack_disconnect(seconds, msg_id=AGENT_MSG_ID):
    return pack_header(msg_id, MSG_DISCONNECT) + pack_int32(seconds)


def pack_redirect(host, port, ssl, debug=False, msg_id=AGENT_MSG_ID):
    return (pack_header(msg_id, MSG_REDIRECT) + pack_string(host) + pack_int16(port) +
            pack_byte(1 if ssl else 0) + pack_byte(1 if debug else 0))


def pack_heartbeat(msg_id=AGENT_MSG_ID):
    return pack_header(msg_id, MSG_HEARTBEAT)


def pack_msgdone(done_id, status, msg_id=AGENT_MSG_ID):
    return pack_header(msg_id, MSG_MSGDONE) + pack_int32(done_id) + pack_int32(status)


def pack_duplicate_yuid(msg_id=AGENT_MSG_ID):
    return pack_header(msg_id, MSG_DUPLICATE_YUID)


# ---------------------------------------------------------------------------------------------
# Unpacking


class Incomplete(Exception):
    """The bytes end inside a message; more may complete it."""


class Malformed(Exception):
    """The bytes can never form a valid message."""


class Message:
    """One parsed message.

    Always: msg_id, msg_type, type_name, raw (its exact bytes), offset (in the stream), time
    (time.monotonic() when its last byte arrived). Per type, as attributes:
      payload:    plugin_id, data (bytes), text (data decoded as UTF-8, errors replaced)
      ack:        acked_id
      connect:    version, machine_id, plugin_ids, agent_info (None below version 6), agent_fields
                  (agent_info split into an ordered dict at "&" and "=")
      disconnect: seconds
      redirect:   host, port, ssl, debug
      msgdone:    done_id, status
      heartbeat, duplicate_yuid: nothing more
    """

    def __init__(self, msg_id, msg_type, fields, raw, offset=0, when=None):
        self.msg_id = msg_id
        self.msg_type = msg_type
        self.type_name = TYPE_NAMES.get(msg_type, str(msg_type))
        self.fields = fields
        self.raw = raw
        self.offset = offset
        self.time = time.monotonic() if when is None else when

    def __getattr__(self, name):
        fields = self.__dict__.get("fields")
        if fields is not None and name in fields:
            return fields[name]
        raise AttributeError(name)

    def to_json(self):
        out = {"msg_id": self.msg_id, "type": self.type_name, "raw": self.raw.hex()}
        for k, v in self.fields.items():
            out[k] = v.hex() if isinstance(v, (bytes, bytearray)) else v
        return out

    def __repr__(self):
        shown = {}
        for k, v in self.fields.items():
            if isinstance(v, (bytes, bytearray)) and len(v) > 64:
                v = bytes(v[:64]) + b"..."
            shown[k] = v
        return "Message(%s id=%d %r)" % (self.type_name, self.msg_id, shown)


class _Reader:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos

    def take(self, n):
        if len(self.buf) - self.pos < n:
            raise Incomplete()
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return out

    def byte(self):
        return self.take(1)[0]

    def int16(self):
        return struct.unpack(">H", self.take(2))[0]

    def int32(self):
        return struct.unpack(">I", self.take(4))[0]

    def int64(self):
        high = self.int32()
        return (high << 32) | self.int32()

    def bytes_field(self, cap, what):
        n = self.int32()
        if n > cap:
            raise Malformed("%s: length %d over the limit %d" % (what, n, cap))
        return self.take(n)

    def string(self, cap, what):
        data = self.bytes_field(cap, what)
        if not data or data[-1] != 0:
            raise Malformed("%s: string of %d bytes does not end with its NUL" % (what, len(data)))
        return data[:-1].decode("utf-8", errors="replace")


def split_agent_info(info):
    fields = {}
    if info:
        for part in info.split("&"):
            key, _, value = part.partition("=")
            fields[key] = value
    return fields


def parse_message(buf, pos=0, max_payload=MAX_PAYLOAD):
    """Parses one message at `pos`; returns (Message, end). Raises Incomplete or Malformed."""
    r = _Reader(buf, pos)
    msg_id = r.int32()
    msg_type = r.byte()
    f = {}
    if msg_type == MSG_PAYLOAD:
        f["plugin_id"] = r.int16()
        f["data"] = r.bytes_field(max_payload, "payload")
        f["text"] = f["data"].decode("utf-8", errors="replace")
    elif msg_type == MSG_ACK:
        f["acked_id"] = r.int32()
    elif msg_type == MSG_CONNECT:
        f["version"] = r.int16()
        f["machine_id"] = r.string(MAX_MACHINE_ID, "machineId")
        f["plugin_ids"] = r.string(MAX_PLUGIN_ID_LIST, "pluginIdList")
        f["agent_info"] = r.string(MAX_AGENT_INFO, "agentInfo") if f["version"] >= 6 else None
        f["agent_fields"] = split_agent_info(f["agent_info"])
    elif msg_type == MSG_DISCONNECT:
        f["seconds"] = r.int32()
    elif msg_type == MSG_REDIRECT:
        f["host"] = r.string(MAX_REDIRECT_HOST, "host")
        f["port"] = r.int16()
        f["ssl"] = r.byte() != 0
        f["debug"] = r.byte() != 0
    elif msg_type == MSG_MSGDONE:
        f["done_id"] = r.int32()
        f["status"] = r.int32()
    elif msg_type in (MSG_HEARTBEAT, MSG_DUPLICATE_YUID):
        pass
    else:
        raise Malformed("message type %d at offset %d" % (msg_type, pos))
    return Message(msg_id, msg_type, f, bytes(buf[pos:r.pos]), pos), r.pos


def parse_all(data):
    """Parses a complete byte string into messages; raises Incomplete or Malformed."""
    out, pos = [], 0
    while pos < len(data):
        msg, pos = parse_message(data, pos)
        out.append(msg)
    return out


class StreamParser:
    """Incremental parser for one direction of a link."""

    def __init__(self, max_payload=MAX_PAYLOAD):
        self.buf = bytearray()
        self.consumed = 0  # stream offset of buf[0]
        self.error = None  # (offset, reason) after the first malformed message
        self.max_payload = max_payload

    def feed(self, chunk):
        """Adds bytes; returns the messages they completed."""
        if self.error:
            return []
        self.buf += chunk
        out, pos = [], 0
        now = time.monotonic()
        while pos < len(self.buf):
            try:
                msg, end = parse_message(self.buf, pos, self.max_payload)
            except Incomplete:
                break
            except Malformed as e:
                self.error = (self.consumed + pos, str(e))
                break
            msg.offset += self.consumed
            msg.time = now
            out.append(msg)
            pos = end
        del self.buf[:pos]
        self.consumed += pos
        return out

    @property
    def pending(self):
        """Bytes of an incomplete message waiting for the rest."""
        return bytes(self.buf)
