"""A small client of the remote-operation protocol (docs/remote-operation.md), written
from that document: frames, the greeting, the enciphered login and the body fields."""

import hashlib
import hmac
import socket
import struct

GREETING = 2


def rc4(key, data):
    state = list(range(256))
    j = 0
    for i in range(256):
        j = (j + state[i] + key[i % len(key)]) & 0xFF
        state[i], state[j] = state[j], state[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + state[i]) & 0xFF
        state[i], state[j] = state[j], state[i]
        out.append(byte ^ state[(state[i] + state[j]) & 0xFF])
    return bytes(out)


def login_key(challenge):
    """The RC4 key of the login password: the first 5 bytes of the MD5 of the lower-case
    hex SHA-1 of the challenge, followed by 11 zero bytes."""
    text = hashlib.sha1(challenge.encode()).hexdigest().encode()
    return hashlib.md5(text).digest()[:5] + bytes(11)


def encipher_password(password, challenge):
    block = password.encode()[:32].ljust(32, b"\0")
    return rc4(login_key(challenge), block)[::-1]


def fixed(text, width):
    data = text.encode() if isinstance(text, str) else text
    assert len(data) < width
    return data.ljust(width, b"\0")


def number(value):
    return struct.pack(">I", value)


def text(value):
    data = value.encode() if isinstance(value, str) else value
    return number(len(data)) + data


class Fields:
    """Reads the fields of a reply body in order."""

    def __init__(self, body):
        self.body = body
        self.at = 0

    def number(self):
        (value,) = struct.unpack_from(">I", self.body, self.at)
        self.at += 4
        return value

    def text(self):
        length = self.number()
        value = self.body[self.at:self.at + length]
        assert len(value) == length
        self.at += length
        return value.decode("utf-8", "replace")

    def fixed(self, width):
        value = self.body[self.at:self.at + width]
        self.at += width
        return value.split(b"\0", 1)[0].decode()

    def done(self):
        return self.at == len(self.body)


class Reply:
    def __init__(self, code, body):
        self.code = code
        self.body = body
        self.status = struct.unpack_from(">I", body)[0] if len(body) >= 4 else None
        self.fields = Fields(body[4:])


class RocdClient:
    def __init__(self, sock, timeout=10):
        self.sock = sock
        self.sock.settimeout(timeout)
        code, body = self.read_frame()
        assert code == GREETING and len(body) == 36, (code, body)
        assert struct.unpack(">I", body[:4])[0] == 10071
        self.challenge = body[4:].decode()

    @classmethod
    def tcp(cls, port, host="127.0.0.1", timeout=10):
        return cls(socket.create_connection((host, port), timeout=timeout), timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("connection closed")
            data += chunk
        return data

    def read_frame(self):
        code, length = struct.unpack(">II", self.recv_exact(8))
        return code, self.recv_exact(length)

    def send_frame(self, code, body=b""):
        self.sock.sendall(struct.pack(">II", code, len(body)) + body)

    def request(self, code, body=b""):
        self.send_frame(code, body)
        reply_code, reply = self.read_frame()
        assert reply_code == code + 1, (reply_code, code)
        return Reply(reply_code, reply)

    def login_body(self, account, password, session=False, ip="", login_type=0, argument=""):
        return (fixed(account, 98) + encipher_password(password, self.challenge) + bytes(2) +
                number(1 if session else 0) + fixed(ip, 36) + number(login_type) + fixed(argument, 64))

    def login(self, account, password, session=False, ip=""):
        """(status, level, session id)."""
        reply = self.request(3, self.login_body(account, password, session, ip))
        if reply.status != 0:
            return reply.status, None, None
        return 0, reply.fields.number(), reply.fields.fixed(33)

    def digest_login(self, account, password, ip=""):
        digest = hmac.new(password.encode(), self.challenge.encode(), "md5").hexdigest().encode()
        reply = self.request(7, fixed(account, 98) + digest + fixed(ip, 36))
        return reply.status, (reply.fields.number() if reply.status == 0 else None)

    def resume(self, sid, ip=""):
        reply = self.request(5, fixed(sid, 33) + fixed(ip, 37))
        if reply.status != 0:
            return reply.status, None
        f = reply.fields
        return 0, (f.fixed(64), f.fixed(32), f.number())

    def command(self, lines):
        """A text command (code 109) from a dict of fields; (status, reply text)."""
        body = "".join(f"{name}: {value}\r\n" for name, value in lines.items()).encode()
        reply = self.request(109, body)
        return reply.status, (reply.fields.text() if reply.status == 0 else None)
