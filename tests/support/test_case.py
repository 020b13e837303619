# SPDX-License-Identifier: MIT
"""How a test script tells ctest what became of its case: exit status 0
passes, 1 fails (with the traceback, or each failure noted with fail(), on
stdout), SKIP skips (with the reason on stdout); ctest takes SKIP through
SKIP_RETURN_CODE.

    from test_case import Skip, fail, run_case
    sys.exit(run_case("name", body))
"""

import sys
import traceback

SKIP = 77

_failures = []


class Skip(Exception):
    """The case cannot run on this machine; the text says why."""


def fail(message):
    """Notes a failure and lets the case go on, so that one run shows every
    problem; the case then fails."""
    _failures.append(message)
    print("FAIL: " + message)


def run_case(name, body):
    """Runs body() as the case called name; gives the exit status."""
    try:
        body()
    except Skip as reason:
        print("SKIP: %s" % reason)
        return SKIP
    except Exception:  # an assertion or anything unforeseen
        print("FAIL: %s" % name)
        traceback.print_exc(file=sys.stdout)
        return 1
    if _failures:
        print("FAIL: %s" % name)
        return 1
    print("PASS: %s" % name)
    return 0
