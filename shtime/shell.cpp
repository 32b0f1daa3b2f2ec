#include "shell.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reaper.h"
#include "relay.h"

namespace {

// Linux hands a program no single argument of more than 32 pages, 131,072
// bytes counting its terminating NUL; system would fail on a longer command
// line with no word of why.
constexpr size_t kMaxCommandLine = 131072 - 1;
constexpr int kShellNotRun = 127;  // the status system gives when the shell could not be run

// The joined command line; allocated once to its exact size and kept for the
// life of the process.
char* command_line = nullptr;

// Joins the operands in order, each followed by one blank, unquoted, so that
// the shell reads them as shell syntax.
void join_operands(char* const operands[]) {
    size_t length = 0;
    for (char* const* operand = operands; *operand != nullptr; ++operand) {
        length += strlen(*operand) + 1;
    }
    if (length > kMaxCommandLine) {
        ignore_broken_pipe();
        fprintf(stderr, "shtime: command line too long: %zu bytes joined, the shell takes at most %zu\n",
                length, kMaxCommandLine);
        exit(1);
    }
    command_line = static_cast<char*>(malloc(length + 1));
    if (command_line == nullptr) {
        perror("shtime");
        exit(1);
    }
    char* end = command_line;
    for (char* const* operand = operands; *operand != nullptr; ++operand) {
        const size_t size = strlen(*operand);
        memcpy(end, *operand, size);
        end += size;
        *end++ = ' ';
    }
    *end = '\0';
}

// Runs the line through system, then waits for the processes that a stop
// went to. system writes nothing when the shell never started: some C
// library releases report that as a shell that exited 127, telling the two
// apart only by errno, which system leaves alone when the shell ran; others
// return -1, with the error of the process that could not be created. A -1
// with ECHILD is a shell that ran, but was reaped unseen, since the timer
// was given child exits ignored.
SystemResult run_line() {
    errno = 0;
    int status = system(command_line);
    const SystemResult result{status, errno};
    // A shell that made the timer its tracer stops for it, and system takes
    // that stop for its end.
    if (status != -1 && WIFSTOPPED(status)) status = let_the_traced_shell_go(status);
    shell_returned(status);
    wait_for_the_stopped();
    return result;
}

}  // namespace

ShellRun run_shell(char* const operands[]) {
    join_operands(operands);
    ShellRun run;
    const sigset_t given_mask = relay_signals();
    const timeval t0 = read_clock();
    // system ignores interrupt and quit while the shell runs; what the shell or
    // its commands did is not this timer's to report.
    const SystemResult result = run_reaped(given_mask, run_line);
    const timeval t1 = read_clock();
    // The shell has ended; a standard error whose reader has gone must not kill
    // the timer as it reports.
    ignore_broken_pipe();
    const bool not_run =
        (result.status == -1 && result.error != ECHILD) ||
        (WIFEXITED(result.status) && WEXITSTATUS(result.status) == kShellNotRun && result.error != 0);
    if (not_run) {
        errno = result.error;
        perror("shtime: cannot start /bin/sh");
        run.exit_status = 1;
    }
    run.measurement.elapsed = elapsed_between(t0, t1);
    return run;
}
