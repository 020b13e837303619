#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The usb bench sees a slow server: charged with the server's own time, the
rows of a server made slow by a preloaded shim (tests/support/slow_server.cpp)
fall well below those of the same server as it is, where the rows of the
transfer scheme alone cannot tell them apart.

usb_bench_test.py SERVER OWN_TIME_SHIM SLOW_SERVER_SHIM; exit status 0 passes,
1 fails, 77 skips.
"""

import os
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
from test_case import run_case  # noqa: E402
from usb_rig import rig  # noqa: E402

READS = [(512, 20), (4096, 8)]
KERNEL_S = 40e-6
# (what, the slow shim's setting, the cases it must lower)
SLOW = [("sleeps 1 ms before each reply", {"IVADI_SLOW_REPLY_US": "1000"},
         [512, 4096, "walk"]),
        ("reads every file 10 ms slower", {"IVADI_SLOW_READ_US": "10000"}, [512, 4096])]
# Of the bus limit, at least. A 1 ms sleep costs a 4 KiB exchange of some
# 3.7 ms about a fifth of its figure; half of that leaves room for a stall of
# this machine's in the quick server's run.
LOWER_BY = 0.1


def ratios(bench, args, kernel_s, extra_env=None, preload=()):
    """Each case's figure over its bus limit, one run of the usb link."""
    found, late = bench.run("usb", args.server, args, args.data_path, args.data, args.listed,
                            bench.CLIENTS[0], kernel_s, READS, 1, extra_env, preload)
    assert late == 0, late
    return {case: stretch["figure"] / bench.limits(stretch, bench.CLIENTS[0], kernel_s)[0]
            for case, stretch in found.items()}


def sees_slow_server(server, own_time, slow_shim):
    rig.load_emulator()
    sys.path.insert(0, HERE)
    import usb_bench as bench
    with tempfile.TemporaryDirectory() as work:
        args = types.SimpleNamespace(server=server, own_time=own_time, chip_library=None,
                                     work=work)
        args.data_path, args.data, args.listed = bench.make_data(work)
        scheme = ratios(bench, args, None)
        quick = ratios(bench, args, KERNEL_S)
        for what, env, lowered in SLOW:
            assert ratios(bench, args, None, env, [slow_shim]) == scheme, what
            slow = ratios(bench, args, KERNEL_S, env, [slow_shim])
            for case in lowered:
                assert slow[case] < quick[case] - LOWER_BY, (what, case, quick[case], slow[case])


def main():
    return run_case("sees_slow_server", lambda: sees_slow_server(*sys.argv[1:4]))


if __name__ == "__main__":
    sys.exit(main())
