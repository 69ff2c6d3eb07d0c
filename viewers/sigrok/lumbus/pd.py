# The light modes and pattern steps of a Lumbus module from its LED and switch lines. Written
# for libsigrokdecode's API 3 (Debian 12's libsigrokdecode 0.5.3), which gives no end of
# the data to a decoder: an annotation is put when the span it covers has ended, so the
# last mode and step of a trace show once a switch is pressed after them.

import sigrokdecode as srd

# The light modes by number, which is the number of the switch that chooses it: the
# window's legend (Japanese, as the window shows it) and its English. The program's table of
# them is worker/LightModes.h; tests/trace/check_viewers.py holds what the decoder says
# against it.
MODES = (
    ('左へローテイト', 'Rotate left'),
    ('右へローテイト', 'Rotate right'),
    ('レベルメータ <<<', 'Level meter <<<'),
    ('レベルメータ >>>', 'Level meter >>>'),
    ('フラッシング', 'Flashing'),
    ('ナイトライダー', 'Sweeping bar'),
    ('ワープ', 'Warp'),
    ('停止', 'Stop'),
)

# libsigrokdecode 0.5.3 (Debian 12's) hands has_channel()'s True or False out without taking
# a reference for it (mended in later releases), so each answer let go of takes one of the
# interpreter's own, and at the end sigrok-cli dies with "bool_dealloc". The answers are
# kept here for good: where the library is mended, that is one reference more each.
KEPT_ANSWERS = []


def has_channel(decoder, index):
    answer = decoder.has_channel(index)
    KEPT_ANSWERS.append(answer)
    return answer


# Ann classes, in the order of `annotations`.
ANN_HELD, ANN_MODE, ANN_STEP, ANN_INTERVAL = range(4)


def channel_list():
    channels = [{'id': 'led%d' % n, 'name': 'LED%d' % n, 'desc': 'LED %d (1 = lit)' % n}
                for n in range(8)]
    channels += [{'id': 'sw%d' % n, 'name': 'SW%d' % n, 'desc': 'Switch %d (1 = pressed)' % n}
                 for n in range(8)]
    return tuple(channels)


def switch_names(pressed):
    return ' '.join('SW%d' % n for n in range(8) if pressed >> n & 1)


def lowest(pressed):
    return (pressed & -pressed).bit_length() - 1


class Decoder(srd.Decoder):
    api_version = 3
    id = 'lumbus'
    name = 'Lumbus'
    longname = 'Lumbus LED and switch module'
    desc = 'Light modes and pattern steps of a Lumbus module.'
    license = 'mit'
    inputs = ['logic']
    outputs = []
    tags = ['Debug/trace']
    channels = channel_list()
    annotations = (
        ('held', 'Switches held'),
        ('mode', 'Light mode'),
        ('step', 'Pattern step'),
        ('interval', 'Step interval'),
    )
    annotation_rows = (
        ('switches', 'Switches', (ANN_HELD,)),
        ('modes', 'Modes', (ANN_MODE,)),
        ('steps', 'Steps', (ANN_STEP,)),
        ('intervals', 'Intervals', (ANN_INTERVAL,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None
        self.leds = 0          # the LED byte (1 = lit)
        self.pressed = 0       # the switches held (1 = pressed)
        self.held_since = 0    # where the switches took their present state
        self.last_held = 0     # the switches of the last state with any held
        self.mode = None       # the mode in effect, from a release on; None before
        self.mode_since = 0
        self.step = 0          # the number of the step shown, from 1 at the mode's start
        self.step_at = None    # where that step's byte came
        self.interval = None   # the shortest time between two steps of the mode, samples

    def metadata(self, key, value):
        if key == srd.SRD_CONF_SAMPLERATE:
            self.samplerate = value

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)

    def put_ann(self, ss, es, cls, texts):
        self.put(int(ss), int(es), self.out_ann, [cls, texts])

    def mode_texts(self):
        japanese, english = MODES[self.mode]
        return ['mode %d: %s (%s)' % (self.mode, japanese, english),
                'mode %d: %s' % (self.mode, english), 'M%d' % self.mode]

    def milliseconds(self, samples):
        return '%.1f ms' % (samples * 1000.0 / self.samplerate) if self.samplerate else \
            '%d samples' % samples

    def put_steps(self, end, count):
        # The step shown since step_at and the `count` - 1 that followed it without changing
        # the byte, each given an equal part of the time up to `end`.
        each = (end - self.step_at) / count
        for i in range(count):
            number = self.step + i
            self.put_ann(self.step_at + i * each, self.step_at + (i + 1) * each, ANN_STEP,
                         ['step %d: %02X' % (number, self.leds), '%d: %02X' % (number, self.leds),
                          '%d' % number])

    def switches_changed(self, now, pressed):
        if self.pressed:
            names = switch_names(self.pressed)
            chooses = lowest(self.pressed)
            self.put_ann(self.held_since, now, ANN_HELD,
                         ['%s held: mode %d on release' % (names, chooses),
                          '%s held' % names, names])
        if not self.pressed and pressed and self.mode is not None:
            # A press ends the mode's steps: the LEDs show the switches now.
            if self.step_at is not None:
                self.put_steps(now, 1)
            self.put_ann(self.mode_since, now, ANN_MODE, self.mode_texts())
            self.mode = None
        if pressed:
            self.last_held = pressed
        elif self.pressed:
            # All let go: the lowest switch of the last held takes effect.
            self.mode = lowest(self.last_held)
            self.mode_since = now
            self.step = 0
            self.step_at = None
            self.interval = None
        self.pressed = pressed
        self.held_since = now

    def leds_changed(self, now, leds):
        if self.mode is not None and not self.pressed:
            if self.step_at is None:
                self.step = 1
            else:
                gap = now - self.step_at
                if self.interval is None or gap < self.interval:
                    # The first gap, or a shorter one: one step each.
                    count = 1
                    self.interval = gap
                else:
                    # Steps that showed the byte before them left no edge: as many as the
                    # shortest time between steps goes into the gap. A step comes no
                    # earlier than the interval after the one before, but may come late, so
                    # the count is rounded down but for a tenth (jitter of the shortest):
                    # a step late by up to nine tenths of an interval counts as one.
                    count = max(1, int(gap / self.interval + 0.1))
                self.put_steps(now, count)
                self.put_ann(self.step_at, now, ANN_INTERVAL,
                             ['interval %s' % self.milliseconds(gap / count)
                              + (' (%d steps)' % count if count > 1 else ''),
                              self.milliseconds(gap / count)])
                self.step += count
            self.step_at = now
        self.leds = leds

    def decode(self):
        present = [n for n in range(16) if has_channel(self, n)]
        if not present:
            raise Exception('Give the LED and switch channels (LED0..LED7, SW0..SW7).')
        conditions = [{n: 'e'} for n in present]
        while True:
            pins = self.wait(conditions)
            now = self.samplenum
            leds = sum(pins[n] << n for n in range(8) if pins[n] in (0, 1))
            pressed = sum(pins[8 + n] << n for n in range(8) if pins[8 + n] in (0, 1))
            if pressed != self.pressed:
                self.switches_changed(now, pressed)
            if leds != self.leds:
                self.leds_changed(now, leds)
