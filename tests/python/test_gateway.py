"""qm271d.Gateway driving the real qm271d-run against qm271d-sim: the bytes the gateway gets,
what comes back, the failures a harness must see, and the events behind them."""

import json
import subprocess

import pytest

from qm271d import ExpectTimeout, Gateway, GatewayError, command_line, expect_line, send_line
from sim import exactly, refusing_port

# A gateway that takes whatever comes and answers nothing.
SILENT = "otherwise silent\n"


def took_exactly(peer, wire):
    """Whether the stand-in's first client sent these bytes and nothing else: its rule answers
    each time the whole of them has come, and anything else is set aside in its transcript once
    the client has closed."""
    assert peer.wait_ended()
    client = peer.client()
    set_aside = [note for note in client.notes if note.startswith("set aside")]
    return client.replies == ["RECEIVED"] and not set_aside


def exact_rules(wire):
    return f"on {exactly(wire)} reply RECEIVED\n"


@pytest.mark.parametrize("call, wire", [
    (("light-row1-on", "56354"), b"ZIGBEE_LIGHT-SEND-1,56354,1,1"),
    (("host-test",), b"HOST-TEST-START"),
    # Fields go in unchanged, whatever they hold.
    (("curtain-move", "5 4", ""), b"ZIGBEE_CURTAIN-SEND-1,5 4,20,"),
    (("light-read", 'a"b\\c#'), b'ZIGBEE_LIGHT-READ-1,a"b\\c#'),
    (("light-read", "中\t"), "ZIGBEE_LIGHT-READ-1,中\t".encode()),
])
def test_press_sends_the_command_as_its_button_does(runner, sim, call, wire):
    peer = sim(exact_rules(wire))
    with Gateway("127.0.0.1", peer.port, runner) as gateway:
        assert gateway.press(*call) == wire.decode()
    assert took_exactly(peer, wire), peer.client().notes


@pytest.mark.parametrize("data", [
    "plain text\r\n",
    "\\ backslash, \"quotes\", \t tab, \x00 NUL, \x1b ESC, \x7f DEL",
    "  leading and trailing blanks  ",
    "中文 and é",
    b"\xff\xfe\x00\x80 raw bytes \\",
])
def test_send_puts_exactly_those_bytes_on_the_wire(runner, sim, data):
    wire = data if isinstance(data, bytes) else data.encode()
    peer = sim(exact_rules(wire))
    with Gateway("127.0.0.1", peer.port, runner) as gateway:
        gateway.send(data)
    assert took_exactly(peer, wire), (peer.received, peer.client().notes)


def test_numbers_run_on_and_expects_return_reply_times(runner, sim):
    peer = sim('on prefix ZIGBEE_LIGHT-SEND- reply "OK\\r\\n"\n')
    with Gateway("127.0.0.1", peer.port, runner) as gateway:
        for number in range(1, 4):
            assert gateway.press("light-row1-on", "56354") == f"ZIGBEE_LIGHT-SEND-{number},56354,1,1"
            reply = gateway.expect("OK\r\n", within=5)
            assert 0 <= reply < 5
        assert gateway.close() == 0
        end = gateway.events[-1]
    assert end["event"] == "end" and end["status"] == 0 and end["met"] == 3
    assert set(end["reply_ms"]) == {"min", "median", "p90", "p99", "max"}


def test_an_expect_that_times_out_says_what_came_and_the_run_goes_on(runner, sim):
    peer = sim('on HOST-TEST-START reply "BUSY\\x07"\n')
    gateway = Gateway("127.0.0.1", peer.port, runner)
    gateway.press("host-test")
    with pytest.raises(ExpectTimeout) as raised:
        gateway.expect("OK", within=0.3)
    # The transcript's way of showing a control character.
    assert raised.value.received == "BUSY\u2407"
    assert str(raised.value) == ('<stdin>:2: expected "OK" within 300ms; received since the previous expect: '
                                 '"BUSY\u2407"')
    assert isinstance(raised.value, AssertionError)
    # What came is let go: the next expect waits for text that comes after.
    gateway.press("host-test")
    assert gateway.expect("BUSY", within=5) >= 0
    assert gateway.close() == 3  # the timeout was told: close does not raise again


def test_a_timeout_nobody_caught_fails_the_close(runner, sim):
    peer = sim(SILENT)
    gateway = Gateway("127.0.0.1", peer.port, runner)
    with pytest.raises(ExpectTimeout):
        gateway.expect("OK", within=0.1)
    assert gateway.close() == 3


def test_what_the_gateway_sends_cannot_break_the_events(runner, sim):
    # Invalid UTF-8, every C0 control, a quote, a backslash and a line separator.
    nasty = b"\xff\xc3(\"\\" + bytes(range(32)) + "\u2028".encode() + b"END"
    peer = sim(f"on HOST-TEST-START reply {exactly(nasty)}\n")
    with Gateway("127.0.0.1", peer.port, runner) as gateway:
        gateway.press("host-test")
        gateway.expect("END", within=5)
        received = [e for e in gateway.events if e["event"] == "receive"]
    assert bytes.fromhex("".join(e["hex"] for e in received)) == nasty
    text = "".join(e["text"] for e in received)
    assert text.startswith("\ufffd\ufffd(\"\\\u2400\u2401")
    assert "\n" not in text and "\r" not in text
    assert text.endswith("\u2028END")


def test_events_line_by_line(runner, sim):
    """The event stream itself, as any harness reads it: one JSON object a line."""
    peer = sim("on HOST-TEST-START reply OK\n")
    process = subprocess.Popen([runner, "--host", "127.0.0.1", "--port", str(peer.port), "--follow",
                                "--events", "-", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(b"host-test\nexpect OK within 5s\nbogus step\nhost-test\n")
    process.stdin.flush()
    out, err = process.communicate(timeout=30)
    assert process.returncode == 2
    events = [json.loads(line) for line in out.decode("utf-8").splitlines()]
    kinds = [e["event"] for e in events]
    assert kinds[:2] == ["start", "connect"] and kinds[-1] == "end"
    assert events[0]["host"] == "127.0.0.1" and events[0]["port"] == peer.port and events[0]["script"] == "<stdin>"
    send = next(e for e in events if e["event"] == "send")
    assert send == {**send, "line": 1, "text": "HOST-TEST-START", "hex": b"HOST-TEST-START".hex()}
    expect = next(e for e in events if e["event"] == "expect")
    assert expect["line"] == 2 and expect["result"] == "met" and expect["reply_ms"] >= 0
    error = next(e for e in events if e["event"] == "error")
    assert error["line"] == 3 and error["message"].startswith("<stdin>:3: unknown step")
    # The bad line ends the run there: the step after it never runs.
    assert kinds.count("send") == 1
    assert events[-1]["status"] == 2
    assert all(later["t"] >= earlier["t"] for earlier, later in zip(events, events[1:]))
    # The transcript went to standard error.
    assert b"> HOST-TEST-START" in err and b"< OK" in err


def test_a_refused_connection_fails_the_start(runner):
    with refusing_port() as port:
        with pytest.raises(GatewayError) as raised:
            Gateway("127.0.0.1", port, runner)
    assert raised.value.status == 1
    assert "socket error 111" in str(raised.value)  # ECONNREFUSED, in the console's words


def test_a_lost_connection_fails_the_next_step(runner, sim):
    # The gateway drops the connection (it rebooted) once the command has come.
    peer = sim("on HOST-TEST-START close\n")
    gateway = Gateway("127.0.0.1", peer.port, runner)
    gateway.press("host-test")
    assert peer.wait_for(lambda p: p.received == "HOST-TEST-START")
    with pytest.raises(GatewayError) as raised:
        gateway.expect("OK", within=5)
    assert raised.value.status == 1
    assert "closed the connection" in str(raised.value)
    assert gateway.close() == 1  # told already


def test_a_bad_runner_is_named(tmp_path):
    with pytest.raises(GatewayError, match="cannot start"):
        Gateway("127.0.0.1", 1, str(tmp_path / "no-runner"))


@pytest.mark.parametrize("make, line", [
    (lambda: command_line("light-read", ""), 'light-read ""'),
    (lambda: command_line("curtain-move", 1, "a b"), 'curtain-move "1" "a b"'),
    (lambda: send_line("a\\b\r\n"), "send a\\\\b\\r\\n"),
    (lambda: send_line(b"\x00A\xff"), "send \\x00A\\xff"),
    (lambda: expect_line('say "hi"\n', within=0.25), 'expect "say \\"hi\\"\\n" within 250ms'),
])
def test_script_lines(make, line):
    assert make() == line


@pytest.mark.parametrize("make", [
    lambda: command_line("light-read", "two\nlines"),
    lambda: command_line("two words"),
    lambda: expect_line(""),
    lambda: expect_line("OK", within=-1),
])
def test_what_no_line_can_say(make):
    with pytest.raises(ValueError):
        make()


def test_a_line_the_runner_refuses_ends_the_run_with_its_reason(runner, sim):
    peer = sim(SILENT)
    gateway = Gateway("127.0.0.1", peer.port, runner)
    with pytest.raises(GatewayError) as raised:
        gateway.press("light-row9-on", "1")
    assert raised.value.status == 2
    assert '<stdin>:1: unknown step "light-row9-on"' in str(raised.value)
    assert gateway.close() == 2  # told already
    with pytest.raises(GatewayError, match="the run has ended"):
        gateway.press("host-test")


def test_reconnect_connects_again_and_the_numbers_run_on(runner, sim):
    peer = sim(SILENT)
    with Gateway("127.0.0.1", peer.port, runner) as gateway:
        gateway.press("light-row1-on", "1")
        gateway.reconnect()
        assert gateway.press("light-row1-on", "1") == "ZIGBEE_LIGHT-SEND-2,1,1,1"
        kinds = [(e["event"], e.get("line")) for e in gateway.events if e["event"] in ("reconnect", "connect")]
    assert kinds == [("connect", None), ("reconnect", 2), ("connect", 2)]
    assert peer.wait_for(lambda p: p.connections == 2 and p.received.endswith("ZIGBEE_LIGHT-SEND-2,1,1,1"))
