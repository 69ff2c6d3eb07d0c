/* Loaded into coreutils' timeout (LD_PRELOAD) by check_bounded.sh, so that what timeout sends
 * for a signal comes at the moment that matters to the program it runs
 * (leak_check_probe.c), every time instead of on a busy machine only.
 *
 * The first kill() passes at once: it hands the signal on to the program, which begins to
 * exit. Any further kill() waits until the program's leak check has begun, which the program
 * says with a byte in the FIFO $LUMBUS_PACER_GATE. Each time timeout goes back to waiting
 * for its child after the first kill(), a byte goes into the FIFO $LUMBUS_PACER_IDLE: by
 * then it has sent everything it sends for that signal. Both FIFOs are opened for reading
 * and writing, which never blocks. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define GATE_LIMIT_MS 60000

static int (*realKill)(pid_t, int);
static int (*realSigsuspend)(const sigset_t*);
static int gate = -1;
static int idle = -1;
static int kills; /* timeout's only thread, also in its signal handler */

/* The next definition of `name`, as POSIX gives a function's address: an object pointer. */
static void Next(const char* name, void* function, size_t size) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        abort();
    }
    memcpy(function, &found, size);
}

__attribute__((constructor)) static void Load(void) {
    Next("kill", &realKill, sizeof realKill);
    Next("sigsuspend", &realSigsuspend, sizeof realSigsuspend);
    const char* gatePath = getenv("LUMBUS_PACER_GATE");
    const char* idlePath = getenv("LUMBUS_PACER_IDLE");
    if (gatePath == NULL || idlePath == NULL) {
        abort();
    }
    gate = open(gatePath, O_RDWR | O_CLOEXEC);
    idle = open(idlePath, O_RDWR | O_CLOEXEC);
    if (gate < 0 || idle < 0) {
        abort();
    }
    unsetenv("LD_PRELOAD"); /* not into the program that timeout runs */
}

/* Called in timeout's signal handler: only calls that are safe there. */
int kill(pid_t pid, int number) {
    if (++kills == 2) {
        struct pollfd opened = {gate, POLLIN, 0};
        char byte = 0;
        if (poll(&opened, 1, GATE_LIMIT_MS) == 1) {
            (void)!read(gate, &byte, 1);
        }
    }
    return realKill(pid, number);
}

int sigsuspend(const sigset_t* mask) {
    if (kills > 0) {
        (void)!write(idle, "i", 1);
    }
    return realSigsuspend(mask);
}
