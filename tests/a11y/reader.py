#!/usr/bin/python3
"""What a screen reader gets from lumbus-demo, read through AT-SPI with pyatspi.

Runs inside the rig of rig.sh (a private D-Bus session, the accessibility bus and its
registry, a private display and module folder). It starts two headless lumbus-module
programs and the program, reads the program's accessible tree and events as a screen reader
does, drives it by keyboard (X11) or by AT-SPI actions (Wayland), and ends it. Every check
that fails ends the run with a message and status 1; each passed check prints a line.

Waits are on conditions with a deadline: AT-SPI events (focus, descriptions) and the
modules' output wake the GLib main loop; only where AT-SPI sends nothing to wait on (the
program's registration on the bus, a page shown, a row chosen, a panel's state read back)
is the tree read again every 50 ms.
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402

import pyatspi  # noqa: E402

LIMIT = 30.0  # seconds for anything to happen; far more than any of it takes
POLL = 0.05  # seconds between readings where AT-SPI gives no wake-up

# What the reader expects in each language: the window's own texts, as a screen reader
# reads them. Japanese is the program's own language; English its translation.
TEXTS = {
    "ja": {
        "exit": "終了",
        "status_tab": "ステータス",
        "usb_tab": "USBポート",
        "scan": "USBスキャン",
        "speed": "スピード",
        "speed_description": "ミリ秒、20～500",
        "list": "USBモジュール一覧",
        "fields": ("Index", "Description", "SerialNo"),
        "led": ("消灯", "点灯"),
        "switch": ("解放", "押下"),
        "module_title": "Lumbus 仮想モジュール {}",
    },
    "en": {
        "exit": "Exit",
        "status_tab": "Status",
        "usb_tab": "USB Port",
        "scan": "USB Scan",
        "speed": "Speed",
        "speed_description": "milliseconds, 20 to 500",
        "list": "USB modules",
        "fields": ("Index", "Desc.", "Serial No"),
        "led": ("unlit", "lit"),
        "switch": ("released", "pressed"),
        "module_title": "Lumbus virtual module {}",
    },
}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print(f"ok: {what}", flush=True)


class Loop:
    """The default GLib main context, run until a condition holds or a deadline passes."""

    def __init__(self):
        self.context = GLib.MainContext.default()

    def wait(self, what, condition, limit=LIMIT, poll=False):
        deadline = time.monotonic() + limit
        while True:
            value = condition()
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no {what} within {limit:.0f} s")
            fired = []

            def wake():
                fired.append(True)
                return False

            step = min(left, POLL) if poll else left
            source = GLib.timeout_add(max(1, int(step * 1000)), wake)
            self.context.iteration(True)
            if not fired:
                GLib.source_remove(source)

    def drain(self):
        while self.context.iteration(False):
            pass


class Module:
    """A lumbus-module: commands on its standard input, events from its output."""

    def __init__(self, program, loop, serial, window_env=None):
        """Headless unless window_env is given: the environment of its window."""
        self.loop = loop
        self.serial = serial
        # Every LED byte's event: the exchanges are counted by them.
        arguments = [program, "--serial", serial, "--events", "all"]
        if window_env is None:
            arguments.append("--headless")
        self.process = subprocess.Popen(
            arguments,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            bufsize=0,
            env=window_env,
        )
        self.events = []
        self.partial = b""
        self.watch = GLib.io_add_watch(
            self.process.stdout.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._readable
        )

    def _readable(self, fd, condition):
        data = os.read(fd, 65536)
        if not data:
            self.watch = None
            return False
        self.partial += data
        *lines, self.partial = self.partial.split(b"\n")
        self.events.extend(line.decode() for line in lines)
        return True

    def command(self, text):
        self.process.stdin.write(text.encode() + b"\n")

    def saw(self, prefix, after=0):
        return any(e.startswith(prefix) for e in self.events[after:])

    def wait_for(self, prefix, after=0):
        self.loop.wait(f"'{prefix}' from the module", lambda: self.saw(prefix, after))

    def end(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.stdin.close()
                self.process.wait(timeout=LIMIT)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None


def children(node):
    # An object may go while the tree is read (the module list rebuilds its rows when a
    # module comes or goes): it has no children then, as a screen reader would take it.
    try:
        count = node.childCount
    except GLib.GError:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except GLib.GError:
            return
        if child is not None:
            yield child


def _holds(predicate, node):
    """The predicate on an object that may have gone meanwhile (then it does not hold)."""
    try:
        return predicate(node)
    except GLib.GError:
        return False


def descendants(node):
    for child in children(node):
        yield child
        yield from descendants(child)


def states(node):
    return node.getState()


def dump(node, depth=0):
    """The tree as a screen reader sees it: role, name, description, a line each."""
    lines = []
    line = "  " * depth + f"[{node.getRoleName()}] {node.name!r}"
    if node.description:
        line += f" ({node.description!r})"
    if states(node).contains(pyatspi.STATE_FOCUSED):
        line += " *focused*"
    lines.append(line)
    for child in children(node):
        if states(child).contains(pyatspi.STATE_SHOWING):
            lines.extend(dump(child, depth + 1))
    return lines


def request_close(window_id):
    """Asks an X11 window to close as a window manager's close box does: the client message
    WM_PROTOCOLS with WM_DELETE_WINDOW (there is no window manager on the rig's display)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
        ]

    class Event(ctypes.Union):  # XEvent: 24 longs, whatever the kind
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)
    ]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the X display to ask the window to close")
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
            raise Failure("XSendEvent refused the close request")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class Reader:
    def __init__(self, args):
        self.args = args
        self.texts = TEXTS[args.language]
        self.loop = Loop()
        # The panel named in each description event, in order. Qt's bridge sends the object
        # with the event, not the new text: a screen reader reads the description then.
        self.descriptions = []
        self.focus_events = 0
        self.focus = None  # what the last focus event named
        self.watched = {}  # the panels' accessible objects, by which events are counted
        pyatspi.Registry.registerEventListener(
            self._description_changed, "object:property-change:accessible-description"
        )
        pyatspi.Registry.registerEventListener(self._focused, "object:state-changed:focused")
        self.modules = []
        self.module = None  # the one opened
        self.program = None
        self.app = None

    def _description_changed(self, event):
        # libatspi gives one object for each accessible of each program, so the panels are
        # told apart without a call to the program: a reader flooded with events keeps up.
        name = self.watched.get(event.source)
        if name is not None:
            self.descriptions.append(name)

    def _focused(self, event):
        if event.detail1:  # only the program under test has its bridge on
            self.focus_events += 1
            self.focus = event.source

    # -- the processes --

    def start(self):
        if self.args.platform == "wayland":
            # The compositor says nothing once it is ready; its socket appears then.
            socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
            self.loop.wait("Wayland compositor's socket (weston.log below)",
                           lambda: os.path.exists(socket), poll=True)
        # Two modules, so that the arrow keys have a choice to make.
        self.modules = [Module(self.args.module, self.loop, f"A11Y0{n}") for n in (1, 2)]
        for module in self.modules:
            module.wait_for("attached")
        self.program = subprocess.Popen([self.args.demo], env=self._environment())
        self.app = self.loop.wait(
            "program on the accessibility bus", self._find_app, poll=True
        )
        self.window = self.loop.wait(
            "window in the program's tree",
            lambda: next(
                (w for w in children(self.app) if states(w).contains(pyatspi.STATE_SHOWING)),
                None,
            ),
            poll=True,
        )
        panels = {**self.panels("LED"), **self.panels("SW")}
        self.watched = {panel: name for name, panel in panels.items()}

    def _find_app(self, process=None):
        process = process or self.program
        if process.poll() is not None:
            raise Failure(f"{process.args[0]} ended at start with status {process.returncode}")
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if app.get_process_id() == process.pid and app.childCount > 0:
                    return app
            except GLib.Error:
                continue
        return None

    def _environment(self):
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env["QT_QPA_PLATFORM"] = self.args.platform
        return env

    def end(self):
        if self.program is not None and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        for module in self.modules:
            module.end()

    # -- lookups --

    def find(self, what, predicate, root=None):
        found = [n for n in descendants(root or self.window) if _holds(predicate, n)]
        if not found:
            raise Failure(f"no {what} in the tree")
        return found

    def panels(self, prefix):
        return {
            n.name: n
            for n in descendants(self.window)
            if n.getRole() in (pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL)
            and n.name in [f"{prefix}{i}" for i in range(8)]
        }

    # -- the checks --

    def check_window(self):
        caption = os.path.basename(self.args.demo)
        check(
            self.window.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW),
            f"the window is a frame or window (it is a {self.window.getRoleName()})",
        )
        name = self.window.name
        check(name == caption, f"the window is named {caption!r} ({name!r})")
        size = tuple(self.window.queryComponent().getSize())
        check(size == (472, 326), f"the window keeps its fixed size 472 x 326 {size}")

    def check_names(self):
        t = self.texts
        editable = [
            n
            for n in descendants(self.window)
            if n.getRole() == pyatspi.ROLE_TEXT and not states(n).contains(pyatspi.STATE_READ_ONLY)
        ]
        check(len(editable) == 1, f"one entry takes typing: the speed entry ({len(editable)})")
        speed = editable[0]
        check(speed.name == t["speed"], f"the speed entry is named {t['speed']!r} ({speed.name!r})")
        check(
            speed.description == t["speed_description"],
            f"the speed entry's description gives its unit and range ({speed.description!r})",
        )

        fields = [
            n
            for n in descendants(self.window)
            if n.getRole() == pyatspi.ROLE_TEXT and states(n).contains(pyatspi.STATE_READ_ONLY)
        ]
        names = tuple(f.name for f in fields)
        check(names == t["fields"], f"the three fields carry their own labels' texts {names}")
        group = fields[0].parent
        labels = tuple(n.name for n in children(group) if n.getRole() == pyatspi.ROLE_LABEL)
        check(labels == names, f"and those are the labels beside them {labels}")

        lists = [
            n
            for n in descendants(self.window)
            if n.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_LIST)
        ]
        check(
            len(lists) == 1 and lists[0].name == t["list"],
            f"the module list is named {t['list']!r} {[n.name for n in lists]}",
        )
        self.list = lists[0]

        for prefix, kind in (("LED", "led"), ("SW", "switch")):
            panels = self.panels(prefix)
            check(len(panels) == 8, f"eight {prefix} panels, {prefix}0 to {prefix}7, by name")
            off = {name: p.description for name, p in panels.items()}
            check(
                set(off.values()) == {t[kind][0]},
                f"the {prefix} panels' descriptions read {t[kind][0]!r} at start",
            )

        tabs = [n.name for n in descendants(self.window) if n.getRole() == pyatspi.ROLE_PAGE_TAB]
        check(tabs == [t["status_tab"], t["usb_tab"]], f"the page tabs read {tabs}")
        buttons = [
            n.name for n in descendants(self.window) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON
        ]
        check(t["exit"] in buttons, f"the exit button reads {t['exit']!r}")

    def key(self, *keys):
        """Keys to the focused window, as a keyboard gives them (X11: through XTest)."""
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True, timeout=LIMIT)

    def x11_window(self):
        """The X11 id of the program's window, found by its caption."""
        found = subprocess.run(
            ["xdotool", "search", "--sync", "--onlyvisible", "--name",
             f"^{os.path.basename(self.args.demo)}$"],
            check=True, timeout=LIMIT, stdout=subprocess.PIPE, text=True).stdout.split()
        check(len(found) == 1, f"one X11 window has the program's caption {found}")
        return int(found[0])

    def page_showing(self, name):
        """Whether the page holding the control named `name` is the one shown."""
        nodes = [n for n in descendants(self.window) if n.name == name]
        return nodes and states(nodes[0]).contains(pyatspi.STATE_SHOWING)

    def check_keyboard_path(self):
        t = self.texts
        # The window takes the keyboard as when the user clicks it (there is no window
        # manager on this display to give it the focus).
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.x11_window())],
                       check=True, timeout=LIMIT)
        # Focus events tell where the focus went (states that the bridge does not update
        # would say that several objects have it).
        self.loop.wait("focus on the exit button",
                       lambda: self.focus is not None and self.focus.name == t["exit"])
        print(f"ok: the exit button {t['exit']!r} has the focus at start", flush=True)

        tabs = (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PAGE_TAB_LIST)
        self.key("Tab")
        self.loop.wait("the focus on the page tabs after Tab",
                       lambda: self.focus.getRole() in tabs)
        print(f"ok: Tab goes on to the page tabs ({self.focus.getRoleName()} "
              f"{self.focus.name!r})", flush=True)
        self.key("ctrl+Tab")
        self.loop.wait(f"page {t['usb_tab']!r} after Ctrl+Tab",
                       lambda: self.page_showing(t["scan"]), poll=True)
        print(f"ok: Ctrl+Tab shows the page {t['usb_tab']!r}", flush=True)
        table = self.list.queryTable()
        serials = {m.serial for m in self.modules}
        self.loop.wait("both modules in the list", lambda: table.nRows >= 2 and {
            table.getAccessibleAt(r, 3).name for r in (0, 1)} == serials, poll=True)

        for presses in range(1, 6):
            before = self.focus_events
            self.key("Tab")
            self.loop.wait("the focus to move after Tab", lambda: self.focus_events > before)
            if self.focus == self.list or self.focus.parent == self.list:
                break
        else:
            raise Failure("Tab did not reach the module list in five presses")
        print(f"ok: Tab reaches the module list ({presses} presses)", flush=True)

        # The list takes the focus on its first row; the arrow keys go down two rows and
        # back up one, to the second.
        def chosen():
            return [r for r in range(table.nRows) if table.isRowSelected(r)]

        for key, row in (("Down", 1), ("Down", 2), ("Up", 1)):
            self.key(key)
            self.loop.wait(f"row {row} chosen by {key}", lambda: chosen() == [row], poll=True)
        check(chosen() == [1], "the arrow keys choose the second row (Down, Down, Up)")
        serial = table.getAccessibleAt(1, 3).name
        self.module = next(m for m in self.modules if m.serial == serial)
        opened = len(self.module.events)
        self.key("Return")
        self.module.wait_for("open", opened)
        print(f"ok: Enter opens the module of that row ({serial})", flush=True)
        self.module.wait_for("led ", opened)
        check(not any(m.saw("open") for m in self.modules if m is not self.module),
              "and no other module")
        star = table.getAccessibleAt(1, 0).name
        check(star == "*", f"the row is starred ({star!r})")

        fields = [n for n in descendants(self.window) if n.getRole() == pyatspi.ROLE_TEXT
                  and states(n).contains(pyatspi.STATE_READ_ONLY)]
        values = tuple(f.queryText().getText(0, -1) for f in fields)
        check(values == ("1", "Lumbus Virtual Module", self.module.serial),
              f"the three fields read the opened module {values}")

        self.key("ctrl+Tab")
        self.loop.wait(f"page {t['status_tab']!r} after Ctrl+Tab",
                       lambda: self.page_showing("LED0"), poll=True)
        print(f"ok: Ctrl+Tab goes on to the page {t['status_tab']!r}", flush=True)

    def led_lines(self):
        return sum(e.startswith("led ") for e in self.module.events)

    def check_switch(self):
        t = self.texts
        sw = self.panels("SW")
        # The cycle's first frame shows every switch pressed, the next released. Once the
        # panels read so, the events of that frame are here too: the bridge sent them before
        # it answered the reading, on the same connection.
        self.loop.wait("the switch panels released after the first frame", lambda: all(
            p.description == t["switch"][0] for p in sw.values()), poll=True)
        self.loop.drain()
        start = len(self.descriptions)
        self.module.command("press 3")
        self.loop.wait("SW3's description event", lambda: "SW3" in self.descriptions[start:])
        check(sw["SW3"].description == t["switch"][1],
              f"SW3 held on the module: its panel reads {t['switch'][1]!r}, with an event")
        print("The status page as the reader sees it, SW3 held:", flush=True)
        print("\n".join(dump(self.window)), flush=True)
        held = len(self.descriptions)
        self.module.command("release 3")
        self.loop.wait("SW3's release event", lambda: "SW3" in self.descriptions[held:])
        check(sw["SW3"].description == t["switch"][0],
              f"SW3 let go: its panel reads {t['switch'][0]!r}")
        # A few more exchanges, each handing the unchanged switches to the display.
        exchanged = self.led_lines()
        self.loop.wait("four more exchanges", lambda: self.led_lines() >= exchanged + 4)
        self.loop.drain()
        events = self.descriptions[start:]
        check(events.count("SW3") == 2, f"one event for each change of SW3 ({events.count('SW3')})")
        others = sorted({n for n in events if n.startswith("SW") and n != "SW3"})
        check(not others, f"no event from the switch panels that did not change {others}")

        # Then the mode "stop" (SW7), in which every LED is dark, and SW7 pressed and let go
        # three times: LED7 lights while it is held. The worker hands the display over at
        # every exchange, hundreds of times a second; only the changes may be announced. Once
        # the panels read a state, that state's events are here: the bridge sent them before
        # it answered the reading, on the same connection.
        leds = self.panels("LED")

        def showing(lit_leds, pressed_switches):
            return all(leds[f"LED{n}"].description == t["led"][n in lit_leds]
                       and sw[f"SW{n}"].description == t["switch"][n in pressed_switches]
                       for n in range(8))

        for command, lit, pressed in (("press 7", {7}, {7}), ("release 7", set(), set())):
            self.module.command(command)
            self.loop.wait(f"the panels after '{command}'", lambda: showing(lit, pressed),
                           poll=True)
        self.loop.drain()
        mark = len(self.descriptions)
        for _ in range(3):
            for command, lit, pressed in (("press 7", {7}, {7}), ("release 7", set(), set())):
                self.module.command(command)
                self.loop.wait(f"the panels after '{command}'", lambda: showing(lit, pressed),
                               poll=True)
        self.loop.drain()
        counts = {n: self.descriptions[mark:].count(n) for n in sorted(set(leds) | set(sw))}
        wanted = {n: 6 if n in ("LED7", "SW7") else 0 for n in counts}
        got = {n: c for n, c in counts.items() if c}
        check(counts == wanted, "SW7 pressed and let go three times in the mode stop: six "
              f"events from LED7 and from SW7 each, none from the others {got}")

    def close(self):
        t = self.texts
        closed = len(self.module.events) if self.module else 0
        if self.args.end == "button":
            button = self.find("exit button", lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                               and n.name == t["exit"])[0]
            button.queryAction().doAction(0)
            how = f"its button {t['exit']!r} pressed through AT-SPI"
        elif self.args.end == "close":
            request_close(self.x11_window())
            how = "the window's close request (WM_DELETE_WINDOW)"
        else:
            self.program.send_signal(signal.SIGTERM)
            how = "SIGTERM"
        try:
            status = self.program.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {LIMIT:.0f} s of {how}")
        check(status == 0, f"the program ends with status 0 on {how} ({status})")
        if self.module:
            self.module.wait_for("close", closed)
            print("ok: and the module was closed", flush=True)

    def check_actions(self):
        """Input through AT-SPI actions, where no keyboard can be given (Wayland)."""
        t = self.texts
        tab = self.find("page tab", lambda n: n.getRole() == pyatspi.ROLE_PAGE_TAB
                        and n.name == t["usb_tab"])[0]
        tab.queryAction().doAction(0)
        self.loop.wait(f"page {t['usb_tab']!r} after its tab's action",
                       lambda: self.page_showing(t["scan"]), poll=True)
        table = self.list.queryTable()
        serials = {m.serial for m in self.modules}
        self.loop.wait("both modules in the list", lambda: table.nRows >= 2 and {
            table.getAccessibleAt(r, 3).name for r in (0, 1)} == serials, poll=True)
        print(f"ok: the tab {t['usb_tab']!r} pressed through AT-SPI shows the page, whose "
              f"scan lists both modules {sorted(serials)}", flush=True)

        # One module gone, the scan button pressed through AT-SPI: the list has the other.
        gone, stays = self.modules
        gone.end()
        scan = self.find("scan button", lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                         and n.name == t["scan"])[0]
        scan.queryAction().doAction(0)
        self.loop.wait("the list without the module that went", lambda: [
            table.getAccessibleAt(r, 3).name for r in (0, 1)] == [stays.serial, ""], poll=True)
        print(f"ok: {t['scan']!r} pressed through AT-SPI scans again: {gone.serial} is gone, "
              f"{stays.serial} listed", flush=True)

    def check_module_window(self):
        """lumbus-module's window on the same display, ended by SIGTERM."""
        module = Module(self.args.module, self.loop, "A11YW1", self._environment())
        self.modules.append(module)
        module.wait_for("attached")
        app = self.loop.wait("lumbus-module's window on the accessibility bus",
                             lambda: self._find_app(module.process), poll=True)
        window = next(children(app))
        title = self.texts["module_title"].format(module.serial)
        check(states(window).contains(pyatspi.STATE_SHOWING) and window.name == title,
              f"lumbus-module's window is shown, named {window.name!r}")
        # The kiosk shell fills the screen with a window that lets it, as this one does: the
        # program's window kept its size above by its own fixed size, not by the shell's leave.
        self.loop.wait("lumbus-module's window filling the screen (1280 x 800)", lambda: tuple(
            window.queryComponent().getSize()) == (1280, 800), poll=True)
        print("ok: the shell fills the screen with lumbus-module's window, which may be resized",
              flush=True)
        module.process.send_signal(signal.SIGTERM)
        try:
            status = module.process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"lumbus-module did not end within {LIMIT:.0f} s of SIGTERM")
        module.wait_for("detached")
        check(status == 0, f"lumbus-module's window ends on SIGTERM, detached, status 0 ({status})")

    def run(self):
        try:
            self.start()
            print("\n".join(dump(self.window)), flush=True)
            self.check_window()
            self.check_names()
            if self.args.platform == "xcb":
                self.check_keyboard_path()
                self.check_switch()
            else:
                self.check_actions()
                self.check_module_window()
            self.close()
        finally:
            self.end()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demo", required=True, help="the lumbus-demo executable")
    parser.add_argument("--module", required=True, help="the lumbus-module executable")
    parser.add_argument("--language", choices=sorted(TEXTS), required=True)
    parser.add_argument("--platform", default="xcb", help="QT_QPA_PLATFORM for the program")
    parser.add_argument("--end", choices=("button", "close", "sigterm"), default="button",
                        help="how the program is ended: its exit button, the window's close "
                        "request (X11 only), SIGTERM")
    args = parser.parse_args()
    try:
        Reader(args).run()
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
