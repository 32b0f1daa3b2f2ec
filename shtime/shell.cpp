#include "shell.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signals.h"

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

constexpr int kMostInherited = 256;  // children the timer may have been given that are looked at

// The children that the timer had before system started the shell: children
// it was given with its process, which are not the line's.
pid_t inherited_children[kMostInherited];
int inherited_count = 0;

// Set once a child has ended while the shell ran, or system has returned.
volatile sig_atomic_t child_ended = 0;

// system blocks child exits while the shell runs, so the one that tells of the
// shell's end is pending until system returns; then it comes here.
void note_child_end(int) { child_ended = 1; }

// Whether the shell has ended: system has returned, or a child's end waits.
bool shell_has_ended() {
    sigset_t pending;
    return child_ended != 0 || (sigpending(&pending) == 0 && sigismember(&pending, SIGCHLD) == 1);
}

// Passes a signal sent to the timer on to the line: the shell and each of its
// descendants. A signal from the line itself, one that went to the whole
// group from the kernel, or one after the shell has ended is not passed on.
// Before the shell exists, or where /proc cannot show it, there is no one to
// pass it to, and the timer ends by it, as it would have without the handler.
// Only async-signal-safe calls, and errno kept: the timer reads it after system.
void pass_on_to_the_line(int signal_number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const RunChildren children{inherited_children, inherited_count, false};
    Run run;
    if (to_pass_on(*info, children, run)) {
        if (!run.listed) list_run(children, run);
        if (run.count == 0 && !shell_has_ended()) end_by(signal_number);
        for (int i = 0; i < run.count; ++i) kill(run.pids[i], signal_number);
    }
    errno = saved_errno;
}

// Does nothing: an interrupt or quit that comes once the shell has ended is
// the shell's, not the timer's to die of.
void keep_running(int) {}

// Installs the handler on a signal that was inherited at its default and not
// blocked; puts back one that was inherited ignored. The handlers restart what
// they interrupt (the report's writes among them) and take one signal at a
// time. The shell still starts with the dispositions the timer was given:
// system resets handled signals to their default for it.
void install(int signal_number, const sigset_t& blocked, const struct sigaction& handler) {
    if (sigismember(&blocked, signal_number) == 1) return;
    struct sigaction inherited {};
    sigaction(signal_number, &handler, &inherited);
    if (inherited.sa_handler == SIG_IGN) sigaction(signal_number, &inherited, nullptr);
}

// While the shell runs, system ignores interrupt and quit, so the kernel drops
// a process's as well as the terminal's; they stay system's, and a handler
// that does nothing keeps them from ending the timer once system puts back the
// inherited dispositions, before the timer has reported. Every other signal
// that the timers pass on goes to the line. Child exits tell the handlers that
// the shell has ended. The signals are held back while the handlers go in, so
// that one inherited ignored is never taken in the moment before it is put
// back: held back and then ignored again, it is discarded.
void take_signals_for_the_line() {
    const int count = list_children(inherited_children, kMostInherited);
    inherited_count = count > 0 ? count : 0;
    struct sigaction handler {};
    handler.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    add_passed_on(handler.sa_mask);
    sigaddset(&handler.sa_mask, SIGCHLD);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, &handler.sa_mask, &blocked);
    struct sigaction keyboard = handler;
    keyboard.sa_flags = SA_RESTART;
    keyboard.sa_handler = keep_running;
    install(SIGINT, blocked, keyboard);
    install(SIGQUIT, blocked, keyboard);
    struct sigaction child = keyboard;
    child.sa_handler = note_child_end;
    install(SIGCHLD, blocked, child);
    handler.sa_sigaction = pass_on_to_the_line;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGINT && signal_number != SIGQUIT && signal_number != SIGCHLD &&
            sigismember(&handler.sa_mask, signal_number) == 1) {
            install(signal_number, blocked, handler);
        }
    }
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    child_ended = 0;
}

}  // namespace

ShellRun run_shell(char* const operands[]) {
    join_operands(operands);
    ShellRun run;
    take_signals_for_the_line();
    // system reports a shell that never started as one that exited 127, and
    // writes nothing; only errno, which it leaves alone when the shell ran,
    // tells the two apart.
    errno = 0;
    const timeval t0 = read_clock();
    // system ignores interrupt and quit while the shell runs; what the shell or
    // its commands did is not this timer's to report.
    const int status = system(command_line);
    const int error = errno;
    child_ended = 1;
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
