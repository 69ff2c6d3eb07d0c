/* A program built with LeakSanitizer that ends on SIGTERM, as the examples do, and holds the
 * moment of its leak check open for the test that signals it (check_bounded.sh).
 *
 * At exit the leak check stops every thread of the process from a helper that attaches with
 * ptrace, which queues a SIGSTOP for each thread. A SIGCONT that comes before a thread has
 * taken its SIGSTOP discards it, and the helper then waits for ever. Here that moment lasts
 * as long as the test needs: one thread of ours sits in vfork() while the helper attaches,
 * and a thread waiting for its vfork child takes no SIGSTOP until the child ends. The child
 * ends once the helper has attached and the wrapper that got the test's signal has sent
 * everything it sends for it (the wrapper's pacer, timeout_pacer.c, says so).
 *
 * Standard output: "ready" once SIGTERM is awaited, "attached" once the leak check's helper
 * has attached to the waiting thread. Exit status 0 once the leak check is done. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* For each wait here; the test ends far sooner. */
#define LIMIT_MS 60000

static pid_t waitingThread; /* the thread in vfork(); written before the vfork */
static int childRuns[2];    /* the vfork child writes a byte once it runs */

/* The TracerPid of thread `tid` of process `pid`: 0 when none, -1 when unreadable. */
static long TracerOf(pid_t pid, pid_t tid) {
    char path[64];
    char text[4096];
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", (int)pid, (int)tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    text[got] = '\0';
    const char* field = strstr(text, "TracerPid:");
    return field == NULL ? -1 : strtol(field + strlen("TracerPid:"), NULL, 10);
}

/* The vfork child, which shares the process's memory: only calls that are safe there. */
_Noreturn static void HoldTheMoment(void) {
    const pid_t process = getppid();
    (void)!write(childRuns[1], "r", 1);
    /* No notice comes when a tracer attaches: its field is looked at every millisecond. */
    const struct timespec tick = {0, 1000000};
    int waited = 0;
    while (TracerOf(process, waitingThread) == 0 && waited < LIMIT_MS) {
        nanosleep(&tick, NULL);
        ++waited;
    }
    if (waited == LIMIT_MS) {
        _exit(1);
    }
    (void)!write(STDOUT_FILENO, "attached\n", strlen("attached\n"));
    /* Lets the wrapper send the rest of what it sends for the signal, if anything, and waits
     * until it is idle again. */
    const int gate = open(getenv("LUMBUS_PACER_GATE"), O_RDWR | O_CLOEXEC);
    const int idle = open(getenv("LUMBUS_PACER_IDLE"), O_RDWR | O_CLOEXEC);
    char byte = 'g';
    struct pollfd ready = {idle, POLLIN, 0};
    if (gate < 0 || idle < 0 || write(gate, &byte, 1) != 1 || poll(&ready, 1, LIMIT_MS) != 1 ||
        read(idle, &byte, 1) != 1) {
        _exit(1);
    }
    _exit(0);
}

static void* WaitInVfork(void* unused) {
    (void)unused;
    /* The signals that come meanwhile stay pending: none is delivered to this thread, and
     * the vfork child inherits the mask. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
    waitingThread = gettid();
    if (vfork() == 0) {
        HoldTheMoment();
    }
    /* Here until the process exits: a thread that ended would end the helper's wait. */
    for (;;) {
        pause();
    }
    return NULL;
}

int main(void) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, NULL);
    printf("ready\n");
    fflush(stdout);
    if (sigwaitinfo(&term, NULL) != SIGTERM || pipe(childRuns) != 0) {
        return 2;
    }
    pthread_t thread;
    char byte = 0;
    if (pthread_create(&thread, NULL, WaitInVfork, NULL) != 0 ||
        read(childRuns[0], &byte, 1) != 1) {
        return 2;
    }
    return 0; /* the leak check runs now, while the thread waits for its vfork child */
}
