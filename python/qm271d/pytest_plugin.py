"""pytest plugin: `pytest -p qm271d.pytest_plugin --gateway-host HOST` gives each test that asks
for it a `gateway` (a qm271d.Gateway, connected) and shows the gateway's transcript when the
test fails.

--gateway-host and --gateway-port may be given more than once: under pytest-xdist, worker N
(gwN) takes the Nth gateway (wrapping around), so `-n` as many workers as gateways spreads the
tests over them, and `--dist each` runs every test on each."""

import os
import shutil

import pytest

from .gateway import DEFAULT_PORT, Gateway

_GATEWAY = pytest.StashKey()


def pytest_addoption(parser):
    group = parser.getgroup("qm271d", "QM271-D gateway")
    group.addoption("--gateway-host", action="append", metavar="HOST",
                    help="the gateway's address; again for more gateways, one per xdist worker")
    group.addoption("--gateway-port", action="append", type=int, metavar="PORT",
                    help=f"the gateway's port ({DEFAULT_PORT} unless given); again for more gateways")
    group.addoption("--gateway-runner", metavar="PATH", default="qm271d-run",
                    help="the qm271d-run to drive (found on PATH unless a path is given)")


def _worker_index():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    return int(worker[2:]) if worker.startswith("gw") and worker[2:].isdigit() else 0


def gateway_address(config):
    """(host, port) of this process's gateway: the Nth of the ones given for xdist worker N."""
    hosts = config.getoption("gateway_host")
    if not hosts:
        pytest.fail("the gateway fixture needs --gateway-host HOST", pytrace=False)
    ports = config.getoption("gateway_port") or [DEFAULT_PORT]
    index = _worker_index()
    count = max(len(hosts), len(ports))
    return hosts[index % count % len(hosts)], ports[index % count % len(ports)]


def _runner(config):
    runner = config.getoption("gateway_runner")
    found = runner if os.sep in runner else shutil.which(runner)
    if not found:
        pytest.fail(f"{runner} is not on PATH: install qm271d-test or give --gateway-runner PATH", pytrace=False)
    return found


@pytest.fixture
def gateway(request):
    """A Gateway connected for this test; closed after it (a failure the test did not see then
    fails its teardown)."""
    host, port = gateway_address(request.config)
    connection = Gateway(host, port, runner=_runner(request.config))
    request.node.stash[_GATEWAY] = connection
    yield connection
    connection.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    connection = item.stash.get(_GATEWAY, None)
    if connection is None or not report.failed:
        return
    host, port = connection.host, connection.port
    report.sections.append((f"gateway transcript ({host}:{port})", connection.transcript or "(nothing)"))
    if connection.diagnostics:
        report.sections.append((f"gateway diagnostics ({host}:{port})", connection.diagnostics))
