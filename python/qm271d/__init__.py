"""Drives a QM271-D gateway from Python through qm271d-run, step by step.

    from qm271d import Gateway

    with Gateway("127.0.0.1", 4196) as gateway:
        gateway.press("light-row1-on", "56354")
        reply = gateway.expect("OK", within=1.0)

The runner does the work (the connection, the commands' texts and numbers, the character set);
this package writes its steps and reads the events it reports (qm271d-run(1), EVENTS). For
pytest, the plugin qm271d.pytest_plugin gives each test a gateway.
"""

from .gateway import ExpectTimeout, Gateway, GatewayError, command_line, expect_line, send_line

__all__ = ["Gateway", "GatewayError", "ExpectTimeout", "command_line", "send_line", "expect_line"]
