#!/usr/bin/env python3
"""Boots the guest whose userspace is the host's own Debian (make-debian-guest-initramfs)
under QEMU and runs one program in it, with two USB chips on the guest's xHCI bus:

- QEMU's usb-serial (an FT232BM), behind which this program plays the module on a local
  socket: each LED byte is answered with one switch byte (~byte ^ 0x5A);
- with --module, the virtual module's own FT232R: ``lumbus-module --usbredir SOCKET``
  started here, which QEMU's usb-redir device connects to.

The guest asks for things on its console, a line each, and gets "LUMBUS-HOST: done" (or
"LUMBUS-HOST: failed") typed into its console once they are done:

- ``LUMBUS-ASK: module COMMAND``: COMMAND goes to the module's standard input, done once
  the module has carried it out.

The guest's console is copied to standard output; the exit status is the guest program's
(77 when there is no kernel: skipped).

    usb_guest_run.py [--module LUMBUS_MODULE] [--chip-serial S] [--model-serial S] \\
        PROGRAM [ARGUMENT...]

LUMBUS_QEMU_KERNEL_DIR names the unpacked Debian kernel (scripts/emulated-chip-kernel), under
the host's root that the guest shares; LUMBUS_QEMU_ACCEL another accelerator than tcg.
"""

import argparse
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_INITRAMFS = os.path.join(HERE, "make-debian-guest-initramfs")
# A bound for a guest that hangs, not an expectation.
GUEST_LIMIT_S = 600
COMMAND_LIMIT_S = 30
REQUEST = "LUMBUS-ASK: "
EXIT = re.compile(r"LUMBUS-GUEST: exit (\d+)")
DONE = "LUMBUS-HOST: done\n"
FAILED = "LUMBUS-HOST: failed\n"


def switch_byte_for(led):
    return ~led & 0xFF ^ 0x5A


class ChipPeer:
    """The module behind QEMU's usb-serial: answers each byte, on a thread of its own."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.answered = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        table = bytes(switch_byte_for(b) for b in range(256))
        with connection:
            while True:
                try:
                    data = connection.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                connection.sendall(data.translate(table))
                self.answered += len(data)

    def close(self):
        self.listener.close()


class Module:
    """lumbus-module with the usbredir wire, and its standard input for commands."""

    SYNC = "lumbus-guest-sync-"

    def __init__(self, program, path, serial):
        self.process = subprocess.Popen(
            [program, "--headless", "--serial", serial, "--events", "changes", "--usbredir", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr)
        self.seen = set()  # the sync words answered
        self.ended = False
        self.cond = threading.Condition()
        self.syncs = 0
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if self.SYNC in line:
                with self.cond:
                    self.seen.add(line[line.index(self.SYNC):])
                    self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def run(self, command):
        """Sends one command; true once the module has carried it out (its answer to an
        unknown word that follows comes after everything the command did)."""
        self.syncs += 1
        word = f"{self.SYNC}{self.syncs}"
        try:
            self.process.stdin.write(f"{command}\n{word}\n".encode())
            self.process.stdin.flush()
        except OSError:
            return False
        with self.cond:
            self.cond.wait_for(lambda: self.ended or word in self.seen, COMMAND_LIMIT_S)
            return word in self.seen

    def stop(self):
        try:
            self.process.stdin.write(b"quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(COMMAND_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def find_kernel(kernel_dir):
    boot = os.path.join(kernel_dir, "boot")
    for name in sorted(os.listdir(boot)) if os.path.isdir(boot) else []:
        if name.startswith("vmlinuz-"):
            return os.path.join(boot, name)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", help="lumbus-module, to attach its FT232R over usbredir")
    parser.add_argument("--chip-serial", default="LMB00042")
    parser.add_argument("--model-serial", default="LUMBUSRD")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    args.kernel_dir = os.environ.get("LUMBUS_QEMU_KERNEL_DIR", "")
    if not args.kernel_dir:
        print("LUMBUS_QEMU_KERNEL_DIR is not set: skipped (scripts/emulated-chip-kernel "
              "fetches the kernel)")
        return SKIPPED
    kernel = find_kernel(args.kernel_dir)
    if kernel is None:
        print(f"no boot/vmlinuz-* in {args.kernel_dir}", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="lumbus-usb-guest-")
    module = None
    peer = None
    qemu = None
    try:
        initramfs = os.path.join(work, "initramfs.cpio")
        chip_socket = os.path.join(work, "chip.sock")
        peer = ChipPeer(chip_socket)
        command = [
            "qemu-system-x86_64", "-accel", os.environ.get("LUMBUS_QEMU_ACCEL") or "tcg",
            "-m", "1024", "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot",
            "-serial", "stdio", "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyS0 quiet panic=-1",
            # The host's root, read-only; no network device (the guest has its loopback).
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
            "multidevs=remap",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"socket,id=chip,path={chip_socket}",
            "-device", f"usb-serial,id=serial,bus=xhci.0,chardev=chip,serial={args.chip_serial}",
        ]
        program = list(args.program)
        if args.module and "--usbredir" in subprocess.run(
                [args.module, "--help"], stdout=subprocess.PIPE, check=False).stdout.decode():
            program.append("--model")  # the guest checks the model too
            redir_socket = os.path.join(work, "redir.sock")
            module = Module(args.module, redir_socket, args.model_serial)
            # QEMU connects again each second until the module listens.
            command += ["-chardev", f"socket,id=redir,path={redir_socket},reconnect=1",
                        "-device", "usb-redir,id=model,bus=xhci.0,chardev=redir"]
        subprocess.run([MAKE_INITRAMFS, args.kernel_dir, initramfs] + program, check=True)
        qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        status = None
        pending = b""
        deadline = time.monotonic() + GUEST_LIMIT_S
        out = qemu.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print(f"the guest did not finish within {GUEST_LIMIT_S} s", file=sys.stderr)
                break
            ready, _, _ = select.select([out], [], [], left)
            if not ready:
                continue
            data = os.read(out, 65536)
            if not data:
                break
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
            pending += data
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                if (found := EXIT.search(line)) is not None:
                    status = int(found.group(1))
                at = line.find(REQUEST)
                if at < 0:
                    continue
                request = line[at + len(REQUEST):]
                done = False
                if request.startswith("module ") and module is not None:
                    done = module.run(request[len("module "):])
                qemu.stdin.write((DONE if done else FAILED).encode())
                qemu.stdin.flush()
        if status is None:
            print("the guest ended without reporting its program's result", file=sys.stderr)
            return 1
        return status
    finally:
        if qemu is not None:
            if qemu.poll() is None:
                qemu.kill()
            qemu.wait()
        if module is not None:
            module.stop()
        if peer is not None:
            peer.close()
            print(f"module behind QEMU's chip answered {peer.answered} bytes")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
