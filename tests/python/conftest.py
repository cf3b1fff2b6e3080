"""The qm271d package's own tests: the real qm271d-run (QM271D_RUN) against the real stand-in
gateway qm271d-sim (QM271D_SIM) on 127.0.0.1, both of which CTest sets; each test writes the
stand-in's rules."""

import os

import pytest

from sim import Sim

pytest_plugins = ["pytester"]


# Taken as the suite starts: pytester's suites run in folders of their own.
_PROGRAMS = {variable: os.path.abspath(path) if os.sep in path else path
             for variable in ("QM271D_RUN", "QM271D_SIM") if (path := os.environ.get(variable))}


def _program(variable, name):
    if variable not in _PROGRAMS:
        pytest.skip(f"{variable} names no {name} (CTest sets it)")
    return _PROGRAMS[variable]


@pytest.fixture
def runner():
    return _program("QM271D_RUN", "qm271d-run")


@pytest.fixture
def sim(tmp_path):
    """sim(rules) starts a qm271d-sim answering by those rules; each is ended after the test,
    and must end as SIGTERM asks (status 0: every client closed in order, its transcript
    written)."""
    executable = _program("QM271D_SIM", "qm271d-sim")
    made = []

    def make(rules):
        made.append(Sim(executable, rules, tmp_path / f"stand-in-{len(made) + 1}.rules"))
        return made[-1]

    yield make
    statuses = [peer.close() for peer in made]
    assert statuses == [0] * len(made), [peer.diagnostics for peer in made]
