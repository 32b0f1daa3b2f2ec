#include "direct.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signals.h"

namespace {

constexpr std::string_view kAbnormal = "Command terminated abnormally.\n";
constexpr int kNotFound = 127;      // exit status of a child whose program does not exist
constexpr int kNotStartable = 126;  // exit status of a child whose program could not start

[[noreturn]] void fail(const char* prefix) {
    perror(prefix);
    exit(1);
}

// The run's processes as the last signal found them; the storage is reused.
Run run_seen;

// Passes a signal that the timer took on to the command, unless the command
// has it already, or the timer was given it ignored (a run started immune to
// hang-ups stays immune). A signal queued with a value goes on with that
// value. Where passing on is refused (the command has become another user),
// the timer ends by the signal, as it would have without it. After one that
// asks it to end the command is continued, as a service manager does, so
// that a stopped command acts on it too; a command stopped on purpose stays
// stopped through any other.
void pass_on(const siginfo_t& info, pid_t command) {
    if (is_own_fault(info)) end_by(info.si_signo);
    if (is_ignored(info.si_signo)) return;
    run_seen.listed = false;
    if (!to_pass_on(info, RunChildren{&command, 1, true}, run_seen)) return;
    if (send_as_taken(command, info) == -1) end_by(info.si_signo);
    if (is_termination(info.si_signo)) kill(command, SIGCONT);
}

// Reaps every child that has ended, without blocking; true once the command
// is among them, its status and usage then in run. The ends of children the
// timer inherited with its process are dropped.
bool reaped_the_command(pid_t command, DirectRun& run) {
    for (;;) {
        const pid_t reaped = wait3(&run.status, WNOHANG, &run.measurement.usage);
        if (reaped == command && WIFSTOPPED(run.status)) {
            // A command that made the timer its tracer (PTRACE_TRACEME) stops
            // for it, as at its next exec: it is let go, and runs on untraced.
            // The trap of that exec is the tracing's own; any other signal
            // goes on to it.
            const int signal_number = WSTOPSIG(run.status);
            ptrace(PTRACE_DETACH, command, nullptr, signal_number == SIGTRAP ? 0 : signal_number);
            continue;
        }
        if (reaped == command) {
            return true;
        }
        if (reaped == 0) {
            return false;
        }
        if (reaped == -1 && errno != EINTR) {
            fail("time: wait3");
        }
    }
}

}  // namespace

DirectRun run_direct(char* const operands[]) {
    DirectRun run;

    // With child-exit signals ignored the kernel would reap the command itself,
    // taking its status and usage along; so the timer waits with the default
    // disposition, and the child puts the inherited one back for the command.
    struct sigaction child_exit = {};
    sigaction(SIGCHLD, nullptr, &child_exit);
    const bool child_exit_ignored = child_exit.sa_handler == SIG_IGN;
    if (child_exit_ignored) {
        signal(SIGCHLD, SIG_DFL);
    }

    // From before vfork until the timer exits, it takes the signals it passes
    // on, and child exits, only when it asks for them: nothing can end it
    // without a report, not even as the first process of a pid namespace, to
    // which the kernel sends a blocked signal but no default one. Added to the
    // inherited mask, so that a signal the timer was given blocked stays
    // blocked, pending if it was, and is never taken.
    sigset_t held;
    sigemptyset(&held);
    add_passed_on(held);
    sigaddset(&held, SIGCHLD);
    sigset_t inherited_mask;
    set_mask(SIG_BLOCK, &held, &inherited_mask);
    sigset_t waited;
    sigemptyset(&waited);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (has_signal(held, signal_number) && !has_signal(inherited_mask, signal_number)) {
            add_signal(waited, signal_number);
        }
    }
    sigaddset(&waited, SIGCHLD);

    const timeval before = read_clock();
    const pid_t pid = vfork();
    if (pid == -1) {
        fail("time");
    }
    if (pid == 0) {
        // Only async-signal-safe calls until execvp: the child runs on the
        // parent's memory. The timer installs no handler, so none can run
        // here. A signal held back in the child meanwhile now reaches it with
        // the disposition the command inherits, as it would have.
        if (child_exit_ignored) {
            sigaction(SIGCHLD, &child_exit, nullptr);
        }
        set_mask(SIG_SETMASK, &inherited_mask, nullptr);
        execvp(operands[0], operands);
        const int error = errno;  // perror may change errno as it writes
        // No command runs in this process any more; a standard error whose
        // reader has gone must not turn status 126 or 127 into a death by signal.
        ignore_broken_pipe();
        perror(operands[0]);
        _exit(error == ENOENT ? kNotFound : kNotStartable);
    }

    // The command is running with the dispositions and the mask the timer
    // inherited. A standard error whose reader has gone must not kill the
    // timer before it reports the status.
    ignore_broken_pipe();

    // The timer sleeps until a signal comes. Passing on and reaping happen here
    // alone, so a reaped pid is never signalled. The command's end is looked
    // for after every signal: the passed-on ones are mostly numbered below
    // SIGCHLD and are taken first, so a stream of them must not hold it back.
    // Nor may a stream of one signal hold back another, lower-numbered ones
    // being taken first: after each signal, any other that waits is taken
    // before that one again. A timer that was stopped and continued finds its
    // wait interrupted.
    int last = 0;
    for (;;) {
        siginfo_t info{};
        sigset_t others = waited;
        if (last != 0) remove_signal(others, last);
        const timespec now{};
        int taken = last != 0 ? sigtimedwait(&others, &info, &now) : -1;
        if (taken == -1) taken = sigwaitinfo(&waited, &info);
        if (taken == -1) {
            if (errno != EINTR) fail("time: sigwaitinfo");
            continue;
        }
        last = taken;
        if (taken != SIGCHLD) pass_on(info, pid);
        if (reaped_the_command(pid, run)) break;
    }
    const timeval after = read_clock();

    if (WIFSIGNALED(run.status)) {
        [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kAbnormal.data(), kAbnormal.size());
    }
    run.measurement.elapsed = elapsed_between(before, after);
    return run;
}
