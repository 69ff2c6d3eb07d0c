#!/usr/bin/env python3
"""Boots the guest whose userspace is the host's own Debian (make-debian-guest-initramfs)
under QEMU and runs one program in it, with two USB chips on the guest's xHCI bus:

- QEMU's usb-serial (an FT232BM), behind which this program plays the module on a local
  socket: each LED byte is answered with one switch byte (~byte ^ 0x5A);
- with --module, the virtual module's own FT232R: ``lumbus-module --usbredir SOCKET``
  started here, which QEMU's usb-redir device connects to (when the module has
  --usbredir; the guest program is then given --model).

The guest asks for things on its console, a line each, and gets "LUMBUS-HOST: done" (or
"LUMBUS-HOST: failed") typed into its console once they are done:

- ``LUMBUS-ASK: module COMMAND``: COMMAND goes to the module's standard input, done once
  the module has carried it out.

The guest's console is copied to standard output; the exit status is the guest program's
(77 when there is no kernel: skipped).

    usb_guest_run.py [--module LUMBUS_MODULE [--model-option OPTION]...] [--chip-serial S] \\
        PROGRAM [ARGUMENT...]

The module's command line and QEMU's USB options are those that docs/usb.md shows for a
virtual machine (the blocks vm-module and vm-qemu), with the socket in a folder of the run's.

LUMBUS_QEMU_KERNEL_DIR names the unpacked Debian kernel (scripts/emulated-chip-kernel), under
the host's root that the guest shares; LUMBUS_QEMU_ACCEL another accelerator than tcg.
"""

import argparse
import os
import re
import select
import shlex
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
DOC = os.path.join(HERE, "..", "..", "docs", "usb.md")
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
        # Never blocked on sending: QEMU's usb-serial writes what the guest sends with a
        # write that waits, and a peer that stopped reading meanwhile would stop QEMU.
        connection.setblocking(False)
        pending = bytearray()
        with connection:
            while True:
                readers = [connection]
                writers = [connection] if pending else []
                try:
                    readable, writable, _ = select.select(readers, writers, [])
                    if writable:
                        sent = connection.send(pending)
                        del pending[:sent]
                    if readable:
                        data = connection.recv(65536)
                        if not data:
                            return
                        pending += data.translate(table)
                        self.answered += len(data)
                except BlockingIOError:
                    continue
                except OSError:
                    return

    def close(self):
        self.listener.close()


class Module:
    """lumbus-module with the usbredir wire, and its standard input for commands."""

    def __init__(self, arguments, folder):
        # A module folder of the run's own: a module of the same serial that runs on this
        # machine for anything else (a program beside, another run) is none of this run's.
        self.process = subprocess.Popen(arguments, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=sys.stderr,
                                        env=dict(os.environ, LUMBUS_MODULE_DIR=folder))
        self.synced = 0  # the last "synced N" event's N
        self.listening = False
        self.ended = False
        self.cond = threading.Condition()
        self.syncs = 0
        threading.Thread(target=self.read, daemon=True).start()

    def wait_listening(self):
        with self.cond:
            return self.cond.wait_for(lambda: self.listening or self.ended,
                                      COMMAND_LIMIT_S) and self.listening

    def read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if not line.startswith("led "):
                print(f"[module] {line}", file=sys.stderr)
            if line.startswith("synced ") or line.startswith("listening usbredir "):
                with self.cond:
                    if line.startswith("synced "):
                        self.synced = int(line.split()[1])
                    else:
                        self.listening = True
                    self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def run(self, command):
        """Sends one command; true once the module has carried it out (its "synced N" comes
        after the events of the commands before)."""
        self.syncs += 1
        try:
            self.process.stdin.write(f"{command}\nsync {self.syncs}\n".encode())
            self.process.stdin.flush()
        except OSError:
            return False
        with self.cond:
            return self.cond.wait_for(lambda: self.ended or self.synced >= self.syncs,
                                      COMMAND_LIMIT_S) and self.synced >= self.syncs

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


def doc_block(name):
    """The commands of the block of docs/usb.md marked `<!-- guest: NAME -->`, one a list
    of arguments, continued lines joined and a trailing & dropped."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- guest: " + re.escape(name) + r" -->\n```\w*\n(.*?)```", text, re.S)
    if found is None:
        raise SystemExit(f"{DOC} has no block {name}")
    commands = []
    for line in found.group(1).replace("\\\n", " ").splitlines():
        words = shlex.split(line)
        if words and words[-1] == "&":
            words.pop()
        if words:
            commands.append(words)
    return commands


def doc_commands(socket_path):
    """The module's command and QEMU's USB options from the virtual machine's part of
    docs/usb.md, with the socket at `socket_path`: what the guest boots with is what the
    page shows."""
    (module,) = doc_block("vm-module")
    (qemu,) = doc_block("vm-qemu")
    path = module[module.index("--usbredir") + 1]
    module = [socket_path if word == path else word for word in module]
    start = qemu.index("-device")  # the options from the xHCI controller on
    options = [word.replace(path, socket_path) for word in qemu[start:]]
    if options[:2] != ["-device", "qemu-xhci,id=xhci"]:
        raise SystemExit(f"{DOC}: the QEMU command's USB options start with {options[:2]}")
    return module, options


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
    parser.add_argument("--model-option", action="append", default=[],
                        help="a further option of the module over usbredir")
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
    tcp_module = None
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
            module_command, qemu_options = doc_commands(os.path.join(work, "redir.sock"))
            folder = os.path.join(work, "modules")
            module = Module([args.module] + module_command[1:] + args.model_option, folder)
            # QEMU connects at its start: the module listens first.
            if not module.wait_listening():
                print("lumbus-module --usbredir did not listen", file=sys.stderr)
                return 1
            # The xHCI controller is there already.
            command += qemu_options[2:]
            # And the one that libvirt connects to over TCP (virt-manager's redirection),
            # on a free port of the loopback in place of the page's.
            (tcp_command,) = doc_block("vm-libvirt")
            where = tcp_command[tcp_command.index("--usbredir") + 1]
            host, _, _ = where.rpartition(":")
            probe = socket.socket()
            probe.bind((host, 0))
            port = probe.getsockname()[1]
            probe.close()
            tcp_module = Module([args.module] + [f"{host}:{port}" if word == where else word
                                                 for word in tcp_command[1:]], folder)
            if not tcp_module.wait_listening():
                print("lumbus-module --usbredir HOST:PORT did not listen", file=sys.stderr)
                return 1
            command += ["-chardev", f"socket,id=libvirt,host={host},port={port}",
                        "-device", "usb-redir,chardev=libvirt,bus=xhci.0"]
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
        for each in (module, tcp_module):
            if each is not None:
                each.stop()
        if peer is not None:
            peer.close()
            print(f"module behind QEMU's chip answered {peer.answered} bytes")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
