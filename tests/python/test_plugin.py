"""The pytest plugin as a test suite uses it: its options, its fixture, what a failing test
shows, and which gateway each xdist worker takes."""

import pytest

from sim import refusing_port, wait_until

# The light rows answered at once, as THREE_LINES waits for.
ANSWER_OK = "on prefix ZIGBEE_LIGHT-SEND- reply OK\n"

THREE_LINES = """
def test_light(gateway):
    gateway.press("light-row1-on", "56354")
    gateway.expect("OK", within=1)
"""


def run_suite(pytester, runner, *options):
    pytester.makepyfile(THREE_LINES)
    return pytester.runpytest_subprocess("-p", "qm271d.pytest_plugin", "--gateway-runner", runner, *options)


def test_a_passing_test(pytester, runner, sim):
    peer = sim(ANSWER_OK)
    result = run_suite(pytester, runner, "--gateway-host", "127.0.0.1", "--gateway-port", str(peer.port))
    result.assert_outcomes(passed=1)
    assert peer.wait_ended()
    assert peer.received == "ZIGBEE_LIGHT-SEND-1,56354,1,1"


def test_a_failing_test_shows_the_transcript(pytester, runner, sim):
    peer = sim('on prefix ZIGBEE_LIGHT-SEND- reply "ERR 7\\r\\n"\n')
    result = run_suite(pytester, runner, "--gateway-host", "127.0.0.1", "--gateway-port", str(peer.port))
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        '*ExpectTimeout: <stdin>:2: expected "OK" within 1s; received since the previous expect: "ERR 7\u240d\u240a"*',
        f"*gateway transcript (127.0.0.1:{peer.port})*",
        "??:??:??.??? > ZIGBEE_LIGHT-SEND-1,56354,1,1",
        "??:??:??.??? < ERR 7\u240d\u240a",
        "??:??:??.??? = expect 'OK': timed out",
    ])


def test_a_gateway_that_cannot_be_reached_errors_the_test(pytester, runner):
    with refusing_port() as port:
        result = run_suite(pytester, runner, "--gateway-host", "127.0.0.1", "--gateway-port", str(port))
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*GatewayError: the run ended with status 1:*"])


def test_without_a_host_the_fixture_says_what_it_needs(pytester, runner):
    result = run_suite(pytester, runner)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*the gateway fixture needs --gateway-host HOST*"])


def test_a_runner_not_on_path_is_named(pytester):
    pytester.makepyfile(THREE_LINES)
    result = pytester.runpytest_subprocess("-p", "qm271d.pytest_plugin", "--gateway-host", "127.0.0.1",
                                           "--gateway-runner", "qm271d-run-nowhere")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*qm271d-run-nowhere is not on PATH: install qm271d-test or give --gateway-runner PATH*"])


@pytest.mark.parametrize("worker, hosts, ports, expected", [
    (None, ["127.0.0.2"], None, ("127.0.0.2", 4196)),
    ("gw0", ["127.0.0.1"], [4001, 4002], ("127.0.0.1", 4001)),
    ("gw1", ["127.0.0.1"], [4001, 4002], ("127.0.0.1", 4002)),
    ("gw2", ["127.0.0.1"], [4001, 4002], ("127.0.0.1", 4001)),
    ("gw1", ["a", "b"], [4001, 4002], ("b", 4002)),
    ("gw3", ["a", "b", "c"], None, ("a", 4196)),
])
def test_each_xdist_worker_takes_its_gateway(monkeypatch, worker, hosts, ports, expected):
    from qm271d.pytest_plugin import gateway_address

    class Config:
        @staticmethod
        def getoption(name):
            return {"gateway_host": hosts, "gateway_port": ports}[name]

    if worker:
        monkeypatch.setenv("PYTEST_XDIST_WORKER", worker)
    else:
        monkeypatch.delenv("PYTEST_XDIST_WORKER", raising=False)
    assert gateway_address(Config) == expected


def test_xdist_spreads_the_tests_over_the_gateways(pytester, runner, sim):
    pytest.importorskip("xdist")
    peers = [sim(ANSWER_OK), sim(ANSWER_OK)]
    pytester.makepyfile(**{f"test_row{i}": THREE_LINES for i in range(4)})
    ports = [option for peer in peers for option in ("--gateway-port", str(peer.port))]
    result = pytester.runpytest_subprocess("-p", "qm271d.pytest_plugin", "--gateway-runner", runner, "-n", "2",
                                           "--gateway-host", "127.0.0.1", *ports)
    result.assert_outcomes(passed=4)
    # The stand-ins' transcripts may trail the run's end by a moment.
    assert wait_until(lambda: sum(peer.connections for peer in peers) == 4)
    assert all(peer.connections >= 1 for peer in peers)
    assert sum(peer.connections for peer in peers) == 4
