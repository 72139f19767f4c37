"""A GDB remote-protocol client for the tests and tools that talk to evse-sim's server in raw
packets: one request, one reply (acknowledgements are skipped)."""
import re
import socket


def packet(payload):
    return f"${payload}#{sum(payload.encode()) % 256:02x}".encode()


class Client:
    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def reply(self):
        while True:
            match = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.buffer)
            if match:
                self.buffer = self.buffer[match.end():]
                return match.group(1).decode()
            received = self.sock.recv(65536)
            if not received:
                raise ConnectionError("the server closed the connection")
            self.buffer += received

    def ask(self, payload):
        self.sock.sendall(packet(payload))
        return self.reply()
