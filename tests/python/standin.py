"""A gateway stand-in for the tests, on 127.0.0.1."""

import contextlib
import socket
import threading


class StandIn:
    """A gateway stand-in on 127.0.0.1: answers what it receives, as reply(stand_in, received)
    says, on each connection it accepts (one at a time), and keeps every byte."""

    def __init__(self, reply=None):
        self.reply = reply
        self.received = b""
        self.connections = 0
        self._lock = threading.Condition()
        self._connection = None
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._connection = connection
                self.connections += 1
                self._lock.notify_all()
            while True:
                try:
                    chunk = connection.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                with self._lock:
                    self.received += chunk
                    self._lock.notify_all()
                if self.reply:
                    self.reply(self, self.received)
            connection.close()
            with self._lock:
                if self._connection is connection:
                    self._connection = None
                self._lock.notify_all()

    def send(self, data):
        with self._lock:
            connection = self._connection
        if connection:
            connection.sendall(data)

    def close_connection(self):
        """The gateway drops the connection (it rebooted)."""
        with self._lock:
            connection = self._connection
        if connection:
            connection.shutdown(socket.SHUT_RDWR)

    def wait_for(self, condition, timeout=10.0):
        with self._lock:
            return self._lock.wait_for(lambda: condition(self), timeout)

    def close(self):
        self._listener.close()
        self.close_connection()


def answer(trigger, reply):
    """A stand-in's reply: reply once for each time trigger has come."""
    def respond(peer, received):
        count = received.count(trigger)
        while respond.answered < count:
            respond.answered += 1
            peer.send(reply)
    respond.answered = 0
    return respond


@contextlib.contextmanager
def refusing_port():
    """A port of 127.0.0.1 where nobody listens, held bound so that no other test takes it."""
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        yield placeholder.getsockname()[1]
