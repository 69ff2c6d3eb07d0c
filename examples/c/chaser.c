/* An LED chaser on a Lumbus module, through the driver library liblumbus-d2xx.
 *
 * Lists the modules (index, serial number, description), opens one (the one with the
 * serial number given, else the first listed) and moves a light along its eight LEDs: at
 * each step it sends the LED byte and receives the switch byte, and prints both. It ends
 * after the steps asked for, or on Ctrl+C (SIGINT) or SIGTERM, and closes the module.
 *
 * Exit status: 0 done, 1 failure (no module, open failed, exchange failed), 2 bad usage.
 *
 * Build: cc -std=c11 -Wall -Wextra chaser.c $(pkg-config --cflags --libs lumbus-d2xx)
 *    or: cmake -S . -B build && cmake --build build (find_package(LumbusD2xx))
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <lumbus/d2xx.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kExitFailure = 1, kExitUsage = 2 };

/* Milliseconds between steps: the default and the most accepted. */
enum { kDefaultIntervalMs = 100, kMaxIntervalMs = 10000 };

static const char kUsage[] =
    "Usage: chaser [--serial SERIAL] [--steps N] [--interval MS]\n"
    "Lists the Lumbus modules, opens one and runs a light along its LEDs, printing the\n"
    "LED byte sent and the switch byte received at each step (a clear bit: pressed).\n"
    "  --serial SERIAL  the module with this serial number (default: the first listed)\n"
    "  --steps N        stop after N steps (default 0: run until Ctrl+C)\n"
    "  --interval MS    milliseconds between steps, 0 to 10000 (default 100)\n";

struct Options {
    char* serial;        /* NULL: the first module listed */
    unsigned long steps; /* 0: until a stop signal */
    unsigned long intervalMs;
};

/* A decimal number of 0..max with nothing around it; no sign, no blanks. */
static int ParseNumber(const char* text, unsigned long max, unsigned long* value) {
    if (text[0] < '0' || text[0] > '9') {
        return 0;
    }
    char* end = NULL;
    errno = 0;
    const unsigned long parsed = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max) {
        return 0;
    }
    *value = parsed;
    return 1;
}

/* Fills options from the command line; returns -1 to go on, else the exit status. */
static int ParseOptions(int argc, char** argv, struct Options* options) {
    options->serial = NULL;
    options->steps = 0;
    options->intervalMs = kDefaultIntervalMs;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (strcmp(name, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        const int known = strcmp(name, "--serial") == 0 || strcmp(name, "--steps") == 0 ||
                          strcmp(name, "--interval") == 0;
        if (!known) {
            fprintf(stderr, "chaser: unknown argument '%s'\n%s", name, kUsage);
            return kExitUsage;
        }
        if (i + 1 == argc) {
            fprintf(stderr, "chaser: %s needs a value\n%s", name, kUsage);
            return kExitUsage;
        }
        char* value = argv[++i];
        if (strcmp(name, "--serial") == 0) {
            if (value[0] == '\0' || strlen(value) >= FT_SERIAL_NUMBER_SIZE) {
                fprintf(stderr, "chaser: a serial number has 1 to %u characters\n",
                        FT_SERIAL_NUMBER_SIZE - 1);
                return kExitUsage;
            }
            options->serial = value;
        } else if (strcmp(name, "--steps") == 0) {
            if (!ParseNumber(value, ULONG_MAX, &options->steps)) {
                fprintf(stderr, "chaser: --steps takes a whole number, not '%s'\n", value);
                return kExitUsage;
            }
        } else if (!ParseNumber(value, kMaxIntervalMs, &options->intervalMs)) {
            fprintf(stderr, "chaser: --interval takes 0 to %d ms, not '%s'\n", kMaxIntervalMs,
                    value);
            return kExitUsage;
        }
    }
    return -1;
}

/* What a failed call's status means to the user of this program. */
static const char* Explain(FT_STATUS status) {
    switch (status) {
        case FT_INVALID_HANDLE:
            return "invalid handle";
        case FT_DEVICE_NOT_FOUND:
            return "no such module";
        case FT_DEVICE_NOT_OPENED:
            return "in use by another program, or no permission (see the udev rule)";
        case FT_IO_ERROR:
            return "input/output error: the module has gone";
        case FT_INSUFFICIENT_RESOURCES:
            return "out of memory";
        default:
            return "driver failure";
    }
}

/* Prints one line per module: index, serial number and description, tab-separated. The
 * count is 0 when the listing itself fails. */
static FT_STATUS ListModules(uint32_t* count) {
    *count = 0;
    const FT_STATUS status = FT_ListDevices(count, NULL, FT_LIST_NUMBER_ONLY);
    if (status != FT_OK) {
        *count = 0;
        return status;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        char serial[FT_SERIAL_NUMBER_SIZE] = "";
        char description[FT_DESCRIPTION_SIZE] = "";
        /* The index goes in place of the first pointer. A module that has gone since the
         * count keeps its empty texts. */
        void* index = (void*)(uintptr_t)i;
        FT_ListDevices(index, serial, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
        FT_ListDevices(index, description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
        printf("%u\t%s\t%s\n", (unsigned)i, serial, description);
    }
    return FT_OK;
}

/* One exchange: the LED byte out, the switch byte in. Returns 1 on success; else prints
 * why and returns 0. */
static int Exchange(FT_HANDLE module, unsigned char leds, unsigned char* switches) {
    uint32_t written = 0;
    FT_STATUS status = FT_Write(module, &leds, 1, &written);
    if (status != FT_OK || written != 1) {
        fprintf(stderr, "chaser: exchange failed: FT_Write: %s (status %u)\n",
                status == FT_OK ? "the module takes no byte" : Explain(status), (unsigned)status);
        return 0;
    }
    uint32_t got = 0;
    status = FT_Read(module, switches, 1, &got);
    if (status != FT_OK) {
        fprintf(stderr, "chaser: exchange failed: FT_Read: %s (status %u)\n", Explain(status),
                (unsigned)status);
        return 0;
    }
    if (got != 1) { /* the read time-out passed: FT_OK with no byte */
        fprintf(stderr, "chaser: exchange failed: no answer within the read time-out (%u ms)\n",
                FT_DEFAULT_READ_TIMEOUT_MS);
        return 0;
    }
    return 1;
}

/* Waits up to intervalMs for a stop signal; 1 when one came. */
static int StopRequested(const sigset_t* stopSignals, unsigned long intervalMs) {
    struct timespec wait = {(time_t)(intervalMs / 1000), (long)(intervalMs % 1000) * 1000000L};
    for (;;) {
        if (sigtimedwait(stopSignals, NULL, &wait) >= 0) {
            return 1;
        }
        if (errno != EINTR) { /* EAGAIN: the interval is over */
            return 0;
        }
        /* Another signal's handler ran: wait again (a little longer at most). */
    }
}

/* The chaser's next LED byte: the lit LED moves one place up, from LED 7 back to LED 0. */
static unsigned char NextLeds(unsigned char leds) {
    return (unsigned char)((leds << 1 | leds >> 7) & 0xFF);
}

/* Which switches are pressed, as text: "none" or their numbers from 7 down to 0. */
static void PressedText(unsigned char switches, char text[sizeof "7 6 5 4 3 2 1 0"]) {
    char* end = text;
    for (int n = 7; n >= 0; --n) {
        if ((switches & (1u << n)) == 0) {
            if (end != text) {
                *end++ = ' ';
            }
            *end++ = (char)('0' + n);
        }
    }
    *end = '\0';
    if (end == text) {
        strcpy(text, "none");
    }
}

int main(int argc, char** argv) {
    struct Options options;
    const int usage = ParseOptions(argc, argv, &options);
    if (usage >= 0) {
        return usage;
    }
    /* Each line as it is made, also into a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* SIGINT and SIGTERM stay blocked, in this thread and in every thread the library
     * starts, and are taken only between steps (StopRequested): no driver call is cut
     * short, and the module is always closed. */
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, NULL);

    uint32_t count = 0;
    FT_STATUS status = ListModules(&count);
    if (status != FT_OK) {
        fprintf(stderr, "chaser: cannot list the modules: %s (status %u)\n", Explain(status),
                (unsigned)status);
        return kExitFailure;
    }
    if (count == 0 && options.serial == NULL) {
        fprintf(stderr, "chaser: no module found: plug one in, or start lumbus-module\n");
        return kExitFailure;
    }

    FT_HANDLE module = NULL;
    if (options.serial != NULL) {
        status = FT_OpenEx(options.serial, FT_OPEN_BY_SERIAL_NUMBER, &module);
    } else {
        status = FT_Open(0, &module); /* the first module listed */
    }
    if (status != FT_OK) {
        fprintf(stderr, "chaser: cannot open the module %s: %s (status %u)\n",
                options.serial != NULL ? options.serial : "at index 0", Explain(status),
                (unsigned)status);
        return kExitFailure;
    }
    char serial[FT_SERIAL_NUMBER_SIZE] = "";
    char description[FT_DESCRIPTION_SIZE] = "";
    FT_GetDeviceInfo(module, NULL, NULL, serial, description, NULL);
    printf("opened %s (%s)\n", serial, description);
    /* A clean start, as the demo program makes it: reset, then drop what is buffered. */
    FT_ResetDevice(module);
    FT_Purge(module, FT_PURGE_RX | FT_PURGE_TX);

    int result = 0;
    int interrupted = 0;
    unsigned long step = 0;
    unsigned char leds = 0x01;
    while (options.steps == 0 || step < options.steps) {
        unsigned char switches = 0;
        if (!Exchange(module, leds, &switches)) {
            result = kExitFailure;
            break;
        }
        ++step;
        char pressed[sizeof "7 6 5 4 3 2 1 0"];
        PressedText(switches, pressed);
        printf("step %lu: led %02X, switches %02X (pressed: %s)\n", step, leds, switches, pressed);
        leds = NextLeds(leds);
        if (options.steps != 0 && step == options.steps) {
            break;
        }
        if (StopRequested(&stopSignals, options.intervalMs)) {
            interrupted = 1;
            break;
        }
    }

    status = FT_Close(module);
    if (status != FT_OK) {
        fprintf(stderr, "chaser: closing the module failed: %s (status %u)\n", Explain(status),
                (unsigned)status);
        return kExitFailure;
    }
    printf("%sclosed %s after %lu step%s\n", interrupted ? "interrupted; " : "", serial, step,
           step == 1 ? "" : "s");
    return result;
}
