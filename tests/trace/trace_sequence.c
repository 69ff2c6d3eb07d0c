/* A program of a module programmer's kind for the trace tests: opens the module with the
 * serial number given and goes through the steps given as LL (hexadecimal LED bytes). For
 * each step it sends LL and prints "step N SS" with the switch byte that came back, waits
 * for a line on its standard input (the test sets the module's switches meanwhile), sends
 * LL again and prints "reached N SS". After the last step it prints "done"; then, with
 * --close, it closes the module and returns; without, it waits for the end of its input or
 * a signal, which ends it without a close (it has no handler: the system ends it, as it
 * ends most programs). Exit status 1 with a message when a call fails.
 *
 *   trace_sequence SERIAL [--close] LL...
 */
#include <lumbus/d2xx.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FT_HANDLE module;

static int Exchange(unsigned char led, unsigned char* switches) {
    uint32_t done = 0;
    FT_STATUS status = FT_Write(module, &led, 1, &done);
    if (status == FT_OK && done == 1) {
        status = FT_Read(module, switches, 1, &done);
    }
    if (status != FT_OK || done != 1) {
        fprintf(stderr, "exchange failed: %s (%u byte(s))\n", FT_StatusText(status),
                (unsigned)done);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: trace_sequence SERIAL [--close] LL...\n");
        return 2;
    }
    const int close = strcmp(argv[2], "--close") == 0;
    const int first = 2 + close;
    FT_STATUS status = FT_OpenEx(argv[1], FT_OPEN_BY_SERIAL_NUMBER, &module);
    if (status != FT_OK) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], FT_StatusText(status));
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    char line[64];
    for (int step = first; step < argc; ++step) {
        unsigned char switches = 0;
        const unsigned char led = (unsigned char)strtoul(argv[step], NULL, 16);
        if (!Exchange(led, &switches)) {
            return 1;
        }
        printf("step %d %02X\n", step - first, switches);
        if (fgets(line, sizeof line, stdin) == NULL || !Exchange(led, &switches)) {
            return 1;
        }
        printf("reached %d %02X\n", step - first, switches);
    }
    printf("done\n");
    if (close) {
        return FT_Close(module) == FT_OK ? 0 : 1;
    }
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    return 0;
}
