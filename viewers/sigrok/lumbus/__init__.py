# The protocol decoder "lumbus" for libsigrokdecode (sigrok-cli -P lumbus, PulseView): the
# light modes and pattern steps of a Lumbus module, read from its LED and switch lines as a
# trace of the driver library or of lumbus-module writes them (LED0..LED7 1 = lit,
# SW0..SW7 1 = pressed).
'''
The Lumbus module's eight LEDs and eight switches, as a trace (LUMBUS_TRACE, lumbus
--trace, FT_SetTrace, lumbus-module --trace) shows them: the switches held, the light mode
that they choose (the lowest switch held, in effect once they are all let go, as the
program does), each pattern step with its number from the mode's start, and the time
between steps.

The channels are found by their names (LED0..LED7, SW0..SW7) in PulseView; sigrok-cli
takes them in the trace's order (LED0..LED7 then SW0..SW7) when none are given. For a trace
of several modules, name one module's channels: -P lumbus:led0=SERIAL_LED0:...
'''

from .pd import Decoder
