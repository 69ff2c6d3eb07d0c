# Sourced by the shell tests: the one way they bound a program that they run.
#
# "${bounded[@]}" SECONDS COMMAND...: runs COMMAND; when it still runs after SECONDS it gets
# SIGTERM, and SIGKILL 10 s later. A signal sent to the wrapper (the $! of a
# `"${bounded[@]}" ... &`: a simple command, so that $! is the wrapper itself and not a
# subshell) goes on to COMMAND alone, and nothing else is sent.
#
# That is why timeout runs in the foreground. Otherwise it sends the signal on to COMMAND and
# to its whole process group, and then SIGCONT to both. A program built with LeakSanitizer
# that ends on the signal may have begun its leak check by the time that SIGCONT comes (on a
# busy machine it does): the check stops the program's threads from a helper with ptrace,
# and a SIGCONT that comes before a thread has taken the SIGSTOP of the attach discards it,
# so the helper waits for ever and the program never exits.
# shellcheck disable=SC2034  # used by the scripts that source this
bounded=(timeout --foreground -k 10)
