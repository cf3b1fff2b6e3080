"""The real qm271d-sim (QM271D_SIM, which CTest sets) as the gateway for the tests, on 127.0.0.1:
started on a free port with a rules file the test writes, its transcript read as it comes."""

import contextlib
import re
import signal
import socket
import subprocess
import threading

# How long the stand-in may take to start, to show an event in its transcript, and to end.
WITHIN = 10.0

# A transcript line: time, client, direction, text (shown with the runner's escapes).
_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\d #(\d+) ([<>*]) (.*)$")
_LISTENING = re.compile(r"^qm271d-sim: listening on 127\.0\.0\.1:(\d+)$")
# The notes that end a client's session, whoever ended it ("closed by the client: the answers
# due go out first" does not: they are still to come).
_ENDS = ("closed by the stand-in", "lost: ", "dropped: ", "reset (line ")


def exactly(data):
    """A rules TEXT that is exactly these bytes, whatever they hold: every byte as \\xHH."""
    if isinstance(data, str):
        data = data.encode()
    return '"' + "".join(f"\\x{b:02x}" for b in data) + '"'


class Client:
    """What the transcript told of one client: what it sent (each read, as shown), what went to
    it, the notes, and whether its session is over."""

    def __init__(self):
        self.sent = []
        self.replies = []
        self.notes = []
        self.ended = False

    @property
    def received(self):
        """What the client sent, as the transcript shows it."""
        return "".join(self.sent)


# One for every stand-in, so that a test can wait on what several of them saw.
_CHANGED = threading.Condition()


def wait_until(condition, timeout=WITHIN):
    """Waits until condition() holds, as the stand-ins' transcripts come in."""
    with _CHANGED:
        return _CHANGED.wait_for(condition, timeout)


class Sim:
    """One qm271d-sim on a free port of 127.0.0.1 answering by rules (the text of a rules file)."""

    def __init__(self, executable, rules, rules_path):
        rules_path.write_text(rules, encoding="utf-8")
        self._lock = _CHANGED
        self.clients = {}
        self.diagnostics = []
        self._process = subprocess.Popen([executable, "--port", "0", str(rules_path)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = None
        self._readers = [threading.Thread(target=self._read_transcript, daemon=True),
                         threading.Thread(target=self._read_diagnostics, daemon=True)]
        for reader in self._readers:
            reader.start()
        if not self.wait_for(lambda s: s.port is not None or s._process.poll() is not None, WITHIN) \
                or self.port is None:
            self.close()
            raise RuntimeError(f"qm271d-sim did not start: {self.diagnostics}")

    def _read_transcript(self):
        for raw in iter(self._process.stdout.readline, b""):
            found = _LINE.match(raw.decode("utf-8", "replace").rstrip("\n"))
            if not found:
                continue
            number, kind, text = int(found[1]), found[2], found[3]
            with self._lock:
                client = self.clients.setdefault(number, Client())
                if kind == ">":
                    client.sent.append(text)
                elif kind == "<":
                    client.replies.append(text)
                else:
                    client.notes.append(text)
                    client.ended = client.ended or text == "closed by the client" or text.startswith(_ENDS)
                self._lock.notify_all()

    def _read_diagnostics(self):
        for raw in iter(self._process.stderr.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                listening = _LISTENING.match(line)
                if listening and self.port is None:
                    self.port = int(listening[1])
                else:
                    self.diagnostics.append(line)
                self._lock.notify_all()

    @property
    def connections(self):
        with self._lock:
            return len(self.clients)

    def client(self, number=1):
        with self._lock:
            return self.clients.get(number, Client())

    @property
    def received(self):
        """What every client sent, in the order they came, as the transcript shows it."""
        with self._lock:
            return "".join(self.clients[n].received for n in sorted(self.clients))

    def wait_for(self, condition, timeout=WITHIN):
        return wait_until(lambda: condition(self), timeout)

    def wait_ended(self, number=1):
        """Waits until the client's session is over: every answer due to it has gone out."""
        return self.wait_for(lambda s: number in s.clients and s.clients[number].ended)

    def close(self):
        """SIGTERM, as a person ends it; returns its exit status."""
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=WITHIN)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for reader in self._readers:
            reader.join(timeout=WITHIN)
        self._process.stdout.close()
        self._process.stderr.close()
        return self._process.returncode


@contextlib.contextmanager
def refusing_port():
    """A port of 127.0.0.1 where nobody listens, held bound so that no other test takes it.
    No stand-in can play this: a listener accepts, and a refused connect needs nobody there."""
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        yield placeholder.getsockname()[1]
