#!/usr/bin/python3
"""Figures for the Python package lumbus against a headless lumbus-module that answers at
once: single exchanges per second (Module.exchange, best and median of several rounds), and
large round trips (one write of N bytes, then one read of the N answers) with their time
and rate. Prints figures; asserts nothing. --json prints them as one JSON object instead,
for scripts/bench-table.

Usage (the package and the library of a build, best the release build):
    PYTHONPATH=python LUMBUS_D2XX_LIBRARY=build/release/d2xx/liblumbus-d2xx.so.1 \\
        /usr/bin/python3 bench/python/python_bench.py build/release/module/lumbus-module
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import lumbus


def start_module(program, folder, serial):
    module = subprocess.Popen(
        [program, "--headless", "--latency-us", "0", "--serial", serial],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, LUMBUS_MODULE_DIR=folder))
    for line in module.stdout:  # waits for the module to attach
        if line.startswith("attached "):
            # Its events from now on go to a program that drops them: a thread here would
            # compete with the measured calls for the interpreter.
            module.drain = subprocess.Popen(["cat"], stdin=module.stdout,
                                            stdout=subprocess.DEVNULL)
            module.stdout.close()
            return module
    raise SystemExit(f"{program} ended without attaching")


def measure(device, rounds, exchanges, sizes):
    """The figures, as a dict."""
    figures = {"python_version": lumbus.__version__, "library_version": lumbus.library_version()}
    rates = []
    for _ in range(rounds):
        start = time.perf_counter()
        for i in range(exchanges):
            device.exchange(i & 0xFF)
        rates.append(exchanges / (time.perf_counter() - start))
    figures.update(exchange_rounds=rounds, exchanges_per_round=exchanges,
                   exchange_per_s_best=max(rates), exchange_per_s_median=statistics.median(rates))
    for size in sizes:
        data = bytes(i & 0xFF for i in range(size))
        start = time.perf_counter()
        written = device.write(data)
        answers = device.read(size)
        elapsed = time.perf_counter() - start
        if written != size or len(answers) != size:
            raise SystemExit(f"round trip of {size} bytes: wrote {written}, read {len(answers)}")
        figures[f"round_trip_{size}_ms"] = elapsed * 1000
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module_program", help="the lumbus-module to start")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--exchanges", type=int, default=5000, help="exchanges in a round")
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="lumbus-bench-")
    os.environ["LUMBUS_MODULE_DIR"] = folder
    module = start_module(options.module_program, folder, "BENCH")
    try:
        with lumbus.open(serial="BENCH") as device:
            device.set_timeouts(60_000, 60_000)
            figures = measure(device, options.rounds, options.exchanges, options.sizes)
    finally:
        module.stdin.write("quit\n")
        module.stdin.close()
        module.wait(timeout=60)
        module.drain.wait(timeout=60)
        shutil.rmtree(folder, ignore_errors=True)

    if options.json:
        print(json.dumps(figures, indent=1))
        return
    print(f"lumbus {figures['python_version']}, library {figures['library_version']}")
    best = figures["exchange_per_s_best"]
    print(f"exchange: best {best:.0f}/s ({1e6 / best:.1f} µs each), median "
          f"{figures['exchange_per_s_median']:.0f}/s, {options.rounds} rounds of "
          f"{options.exchanges}")
    for size in options.sizes:
        took = figures[f"round_trip_{size}_ms"]
        print(f"round trip of {size} bytes: {took:.1f} ms, {size / took / 1e3:.2f} MB/s")


if __name__ == "__main__":
    main()
