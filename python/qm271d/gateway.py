"""A gateway driven through `qm271d-run --follow --events -`: each call writes one script line
to the runner's standard input and reads its events (JSON Lines on its standard output) until
the line's outcome has come."""

import collections
import json
import locale
import queue
import subprocess
import threading
import time

DEFAULT_PORT = 4196
# How long the runner may take to report a step that does not wait (a command, a send) or to end
# once its input has ended (it waits up to 2 s for the gateway to go quiet): it answers at once
# unless the machine is overloaded.
ANSWER_WITHIN = 10.0
# Lines of the transcript kept for a failing test: a long run keeps its end.
TRANSCRIPT_LINES = 5000
# Characters of what arrived since the previous expect that a timeout quotes.
RECEIVED_TAIL = 2000


class GatewayError(Exception):
    """The run cannot go on: the runner refused a line, the connection failed or was lost, or
    the runner ended. status is the runner's exit status once it has ended, else None."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


class ExpectTimeout(GatewayError, AssertionError):
    """An expect's text did not arrive in time; the message is the runner's, with what it had
    received since the previous expect. received: the reads that came since the previous
    expect's outcome (their last RECEIVED_TAIL characters), as the transcript shows them. The
    run goes on."""

    def __init__(self, message, text, within, received):
        super().__init__(message)
        self.text = text
        self.within = within
        self.received = received


def _escaped(text, quote):
    """text in the script's escapes: backslash, CR, LF and tab by name, other C0 controls and
    DEL as \\xHH (the same byte in every character set), and the double quote when quoted."""
    out = []
    for c in text:
        code = ord(c)
        if c == "\\":
            out.append("\\\\")
        elif c == "\r":
            out.append("\\r")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c == '"' and quote:
            out.append('\\"')
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        else:
            out.append(c)
    return "".join(out)


def command_line(command, *fields):
    """The script line that presses command (its name in qm271d-run --help) with its fields."""
    if not command or any(c.isspace() or c == '"' for c in command):
        raise ValueError(f"{command!r} is no command name")
    words = [command]
    for field in fields:
        field = str(field)
        if "\r" in field or "\n" in field:
            raise ValueError(f"a field cannot hold a line break: {field!r}")
        # Always quoted: a field may be empty, hold blanks or start like a comment.
        words.append('"' + field.replace("\\", "\\\\").replace('"', '\\"') + '"')
    return " ".join(words)


def send_line(data):
    """The script line that sends data as it is: text (in the locale's character set) or bytes."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        return "send " + "".join(
            chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in bytes(data))
    return "send " + _escaped(data, quote=False)


def _duration(seconds):
    milliseconds = round(seconds * 1000)
    if not 0 <= milliseconds <= 24 * 3600 * 1000:
        raise ValueError(f"within takes 0 to 86400 seconds, not {seconds!r}")
    return f"{milliseconds}ms"


def expect_line(text, within=2.0):
    """The script line that waits up to within seconds for text."""
    if not text:
        raise ValueError("expect needs a text")
    return f'expect "{_escaped(text, quote=True)}" within {_duration(within)}'


class Gateway:
    """One connection to a gateway through one qm271d-run. Connects when made; every call
    returns once the runner has reported the step's outcome. close() ends the run."""

    def __init__(self, host, port=DEFAULT_PORT, runner="qm271d-run", *, connect_within=15.0,
                 options=(), env=None):
        self.host = host
        self.port = port
        self.status = None   # the runner's exit status, once it has ended
        self.events = collections.deque(maxlen=TRANSCRIPT_LINES)  # the latest events, oldest first
        self._transcript = collections.deque(maxlen=TRANSCRIPT_LINES)
        self._diagnostics = collections.deque(maxlen=TRANSCRIPT_LINES)
        self._received = collections.deque()
        self._received_chars = 0
        self._received_before_expect = ""
        self._connects = 0
        self._errors = []
        self._line = 0
        self._queue = queue.Queue()
        self._ended = False
        self._failure_told = False   # an exception already said why the run ended
        self._timeouts_told = False
        self._wall_start = time.time()
        self._encoding = locale.getpreferredencoding(False)
        # --keep-going: an expect that times out raises here, and the test decides whether
        # that ends it. --quiet: the transcript is made from the events, in their order.
        arguments = [runner, "--host", str(host), "--port", str(port), "--follow", "--keep-going", "--quiet",
                     "--events", "-", *options, "-"]
        try:
            self._process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, env=env)
        except OSError as e:
            raise GatewayError(f"cannot start {runner}: {e.strerror}") from None
        self._stdin = self._process.stdin
        self._readers = [threading.Thread(target=self._read_events, daemon=True),
                         threading.Thread(target=self._read_diagnostics, daemon=True)]
        for reader in self._readers:
            reader.start()
        try:
            self._wait_for("connect", None, connect_within, f"the connection to {host}:{port}")
        except BaseException:
            self._stop()
            raise

    # ------------------------------------------------------------------ steps

    def press(self, command, *fields):
        """Sends command with its field texts, as its button does; returns the text sent."""
        return self._step(command_line(command, *fields), "send", ANSWER_WITHIN)["text"]

    def send(self, data):
        """Sends text (in the locale's character set) or bytes as they are."""
        self._step(send_line(data), "send", ANSWER_WITHIN)

    def expect(self, text, within=2.0):
        """Waits until the text received since the previous expect contains text; returns the
        reply time in seconds (from the last send to the read that completed the match).
        Raises ExpectTimeout, with what had arrived, when it does not come within seconds."""
        event = self._step(expect_line(text, within), "expect", within + ANSWER_WITHIN)
        if event["result"] == "met":
            return event["reply_ms"] / 1000.0
        self._timeouts_told = True
        # The runner's own words say exactly what it had: what followed the previous match too.
        raise ExpectTimeout(event.get("message") or f"expected {text!r} within {within:g} s (line {event['line']})",
                            text, within, self._received_before_expect)

    def reconnect(self, within=15.0):
        """Closes the connection in order, connects again to the same gateway and waits until
        it is connected."""
        # The next connection, whichever line the runner gives its event.
        self._step("reconnect", "connect", within, any_line=True)

    def close(self):
        """Ends the run (end of input: the runner waits for the gateway to go quiet and closes);
        returns its exit status. Raises GatewayError when the run failed in a way no call has
        reported yet. Safe to call again."""
        if self.status is None:
            try:
                self._stdin.close()
            except OSError:
                pass
            try:
                self._wait_for("end", None, ANSWER_WITHIN, "the end of the run")
            except GatewayError as e:
                if self.status is None:
                    self._stop()
                    raise GatewayError(f"{e}; the runner was stopped") from None
        self._stop()
        if self._failure_told:
            return self.status
        told = self.status == 0 or (self.status == 3 and self._timeouts_told)
        if not told:
            self._failure_told = True
            raise GatewayError(self._end_text(), self.status)
        return self.status

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            # The test's own exception says what went wrong.
            self._failure_told = True
            try:
                self.close()
            except GatewayError:
                pass

    # ------------------------------------------------------------------ what happened

    @property
    def transcript(self):
        """The run so far, one line per event, in the order the runner reported them (the last
        TRANSCRIPT_LINES): > sent, < received (as the runner's transcript shows them), = an
        expect's outcome, ! an error, - the end of the connection or a new one."""
        self._take_waiting()
        lines = list(self._transcript)
        return "\n".join(lines)

    @property
    def diagnostics(self):
        """What the runner wrote on standard error."""
        return "\n".join(self._diagnostics)

    def received_since_expect(self):
        """What has arrived since the previous expect (its last RECEIVED_TAIL characters)."""
        self._take_waiting()
        return "".join(self._received)

    # ------------------------------------------------------------------ the runner's streams

    def _read_events(self):
        stream = self._process.stdout
        for raw in iter(stream.readline, b""):
            try:
                event = json.loads(raw.decode("utf-8"))
                if not isinstance(event, dict) or "event" not in event:
                    raise ValueError("no event")
            except ValueError:
                event = {"event": "bad", "raw": raw}
            self._queue.put(event)
        self._queue.put(None)

    def _read_diagnostics(self):
        for raw in iter(self._process.stderr.readline, b""):
            self._diagnostics.append(raw.decode(self._encoding, "replace").rstrip("\n"))

    def _stamp(self, event):
        at = self._wall_start + float(event.get("t", 0))
        return time.strftime("%H:%M:%S", time.localtime(at)) + f".{int(at * 1000) % 1000:03d}"

    def _note(self, event):
        """Takes in one event: the transcript, what has arrived, the errors, the end."""
        self.events.append(event)
        kind = event["event"]
        if kind == "bad":
            self._errors.append(f"the runner wrote a line that is no event: {event['raw']!r}")
            return
        if kind == "start":
            self._wall_start = time.time() - float(event.get("t", 0))
        elif kind in ("send", "receive"):
            self._transcript.append(f"{self._stamp(event)} {'>' if kind == 'send' else '<'} {event.get('text', '')}")
            if kind == "receive":
                self._received.append(event.get("text", ""))
                self._received_chars += len(event.get("text", ""))
                while self._received_chars - len(self._received[0]) >= RECEIVED_TAIL:
                    self._received_chars -= len(self._received.popleft())
        elif kind == "expect":
            self._received_before_expect = "".join(self._received)
            self._received.clear()
            self._received_chars = 0
            if event.get("result") == "met":
                outcome = f"met, reply {event.get('reply_ms', 0):.3f} ms"
            else:
                outcome = "timed out"
            self._transcript.append(f"{self._stamp(event)} = expect {event.get('text', '')!r}: {outcome}")
        elif kind == "error":
            self._transcript.append(f"{self._stamp(event)} ! {event.get('message', '')}")
            self._errors.append(event.get("message", ""))
        elif kind == "disconnect":
            self._transcript.append(f"{self._stamp(event)} - disconnected: {event.get('reason', '')}")
        elif kind == "connect":
            self._connects += 1
            if self._connects > 1:
                self._transcript.append(f"{self._stamp(event)} - connected again")
        elif kind == "end":
            self.status = int(event.get("status", -1))

    def _take_waiting(self):
        while True:
            try:
                event = self._queue.get_nowait()
            except queue.Empty:
                return
            if event is None:
                self._ended = True
                return
            self._note(event)

    def _next_event(self, deadline):
        if self._ended:
            return None
        try:
            event = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise TimeoutError from None
        if event is None:
            self._ended = True
            return None
        self._note(event)
        return event

    def _end_text(self):
        status = self.status if self.status is not None else self._process.poll()
        why = "; ".join(self._errors) or self.diagnostics.strip() or "no reason given"
        return f"the run ended with status {status}: {why}"

    def _wait_for(self, kind, line, within, what):
        deadline = time.monotonic() + within
        while True:
            try:
                event = self._next_event(deadline)
            except TimeoutError:
                raise GatewayError(f"qm271d-run reported nothing of {what} within {within:g} s") from None
            if event is None or (event["event"] == "end" and kind != "end"):
                if event is None and self.status is None:
                    try:
                        self.status = self._process.wait(timeout=ANSWER_WITHIN)
                    except subprocess.TimeoutExpired:
                        pass
                self._failure_told = True
                raise GatewayError(self._end_text(), self.status)
            if event["event"] == kind and (line is None or event.get("line") == line):
                return event

    def _step(self, text, kind, within, any_line=False):
        if self.status is not None or self._ended:
            raise GatewayError(f"the run has ended (status {self.status})", self.status)
        try:
            data = (text + "\n").encode(self._encoding)
        except UnicodeEncodeError as e:
            raise ValueError(f"{text!r} cannot be written in the locale's character set ({self._encoding}): "
                             f"{e.reason}") from None
        self._line += 1
        line = None if any_line else self._line
        try:
            self._stdin.write(data)
            self._stdin.flush()
        except (BrokenPipeError, ValueError):
            # The runner has ended: its events say why.
            return self._wait_for(kind, line, ANSWER_WITHIN, f"line {self._line}")
        return self._wait_for(kind, line, within, f"line {self._line} ({text})")

    def _stop(self):
        """Makes sure the runner has ended: SIGTERM (an orderly close), then SIGKILL."""
        process = self._process
        if process.poll() is None:
            try:
                process.wait(timeout=ANSWER_WITHIN if self.status is not None else 0.1)
            except subprocess.TimeoutExpired:
                process.terminate()
                try:
                    process.wait(timeout=ANSWER_WITHIN)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for stream in (self._stdin,):
            try:
                stream.close()
            except OSError:
                pass
        for reader in self._readers:
            reader.join(timeout=ANSWER_WITHIN)
        self._take_waiting()
        if self.status is None:
            self.status = process.returncode
        for stream in (process.stdout, process.stderr):
            stream.close()
