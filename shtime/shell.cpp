#include "shell.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Does nothing: an interrupt or quit that comes once the shell has ended is
// the shell's, not the timer's to die of.
void keep_running(int) {}

// system ignores interrupt and quit while the shell runs, but puts back the
// inherited dispositions the moment it ends, before the timer has reported.
// Each of the two that was inherited at its default gets a handler that does
// nothing: system still starts the shell with it at its default, and one
// inherited ignored stays ignored.
void survive_keyboard_signals() {
    struct sigaction survive {};
    survive.sa_handler = keep_running;
    survive.sa_flags = SA_RESTART;
    sigemptyset(&survive.sa_mask);
    constexpr int kKeyboard[] = {SIGINT, SIGQUIT};
    for (const int signal_number : kKeyboard) {
        struct sigaction inherited {};
        sigaction(signal_number, nullptr, &inherited);
        if (inherited.sa_handler == SIG_DFL) {
            sigaction(signal_number, &survive, nullptr);
        }
    }
}

}  // namespace

ShellRun run_shell(char* const operands[]) {
    join_operands(operands);
    ShellRun run;
    survive_keyboard_signals();
    // system reports a shell that never started as one that exited 127, and
    // writes nothing; only errno, which it leaves alone when the shell ran,
    // tells the two apart.
    errno = 0;
    const timeval t0 = read_clock();
    // system ignores interrupt and quit while the shell runs; what the shell or
    // its commands did is not this timer's to report.
    const int status = system(command_line);
    const int error = errno;
    const timeval t1 = read_clock();
    // The shell has ended; a standard error whose reader has gone must not kill
    // the timer as it reports.
    ignore_broken_pipe();
    if (WIFEXITED(status) && WEXITSTATUS(status) == kShellNotRun && error != 0) {
        errno = error;
        perror("shtime: cannot start /bin/sh");
        run.exit_status = 1;
    }
    run.measurement.elapsed = elapsed_between(t0, t1);
    return run;
}
