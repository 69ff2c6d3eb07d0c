#!/usr/bin/python3
"""Figures for the Python package lumbus against a headless lumbus-module that answers at
once: single exchanges per second, and large round trips (one write of N bytes, then one
read of the N answers) with their time and rate. Prints figures; asserts nothing.

Usage (the package and the library of a build, best the release build):
    PYTHONPATH=python LUMBUS_D2XX_LIBRARY=build/release/d2xx/liblumbus-d2xx.so.1 \\
        /usr/bin/python3 bench/python/python_bench.py build/release/module/lumbus-module
"""

import argparse
import os
import shutil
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
            # Its events from now on (a line per LED byte) go to a program that drops them:
            # a thread here would compete with the measured calls for the interpreter.
            module.drain = subprocess.Popen(["cat"], stdin=module.stdout,
                                            stdout=subprocess.DEVNULL)
            module.stdout.close()
            return module
    raise SystemExit(f"{program} ended without attaching")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module_program", help="the lumbus-module to start")
    parser.add_argument("--exchanges", type=int, default=5000)
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="lumbus-bench-")
    os.environ["LUMBUS_MODULE_DIR"] = folder
    module = start_module(options.module_program, folder, "BENCH")
    try:
        print(f"lumbus {lumbus.__version__}, library {lumbus.library_version()}")
        with lumbus.open(serial="BENCH") as device:
            device.set_timeouts(60_000, 60_000)
            start = time.perf_counter()
            for i in range(options.exchanges):
                device.exchange(i & 0xFF)
            elapsed = time.perf_counter() - start
            print(f"exchange: {options.exchanges} in {elapsed:.3f} s, "
                  f"{options.exchanges / elapsed:.0f}/s, "
                  f"{elapsed / options.exchanges * 1e6:.1f} µs each")
            for size in options.sizes:
                data = bytes(i & 0xFF for i in range(size))
                start = time.perf_counter()
                written = device.write(data)
                answers = device.read(size)
                elapsed = time.perf_counter() - start
                print(f"round trip of {size} bytes: wrote {written}, read {len(answers)} in "
                      f"{elapsed:.3f} s, {size / elapsed / 1e6:.2f} MB/s")
    finally:
        module.stdin.write("quit\n")
        module.stdin.close()
        module.wait(timeout=60)
        module.drain.wait(timeout=60)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
