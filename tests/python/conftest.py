"""The qm271d package's own tests: the real qm271d-run (QM271D_RUN, which CTest sets) against
gateway stand-ins on 127.0.0.1 that the tests start."""

import os

import pytest

from standin import StandIn

pytest_plugins = ["pytester"]


@pytest.fixture
def stand_in():
    made = []

    def make(reply=None):
        peer = StandIn(reply)
        made.append(peer)
        return peer

    yield make
    for peer in made:
        peer.close()


@pytest.fixture
def runner():
    path = os.environ.get("QM271D_RUN")
    if not path:
        pytest.skip("QM271D_RUN names no qm271d-run (CTest sets it)")
    return path
