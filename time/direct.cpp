#include "direct.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kAbnormal = "Command terminated abnormally.\n";
constexpr int kNotFound = 127;      // exit status of a child whose program does not exist
constexpr int kNotStartable = 126;  // exit status of a child whose program could not start

[[noreturn]] void fail(const char* prefix) {
    perror(prefix);
    exit(1);
}

}  // namespace

DirectRun run_direct(char* const operands[]) {
    DirectRun run;

    // With child-exit signals ignored the kernel would reap the command itself,
    // taking its status and usage along; so the timer waits with the default
    // disposition, and the child puts the inherited one back for the command.
    struct sigaction child_exit {};
    sigaction(SIGCHLD, nullptr, &child_exit);
    const bool child_exit_ignored = child_exit.sa_handler == SIG_IGN;
    if (child_exit_ignored) {
        signal(SIGCHLD, SIG_DFL);
    }

    // Until the child has started its program the parent waits inside vfork,
    // where an interrupt would kill the timer and leave the command running
    // unreported. Keyboard signals stay blocked, and so held back, from here
    // until the timer ignores them.
    sigset_t keyboard;
    sigemptyset(&keyboard);
    sigaddset(&keyboard, SIGINT);
    sigaddset(&keyboard, SIGQUIT);
    sigset_t inherited_mask;
    sigprocmask(SIG_BLOCK, &keyboard, &inherited_mask);

    const timeval before = read_clock();
    const pid_t pid = vfork();
    if (pid == -1) {
        fail("time");
    }
    if (pid == 0) {
        // Only async-signal-safe calls until execvp: the child runs on the
        // parent's memory. An interrupt held back meanwhile now reaches the
        // child with the disposition the command inherits, as it would have.
        if (child_exit_ignored) {
            sigaction(SIGCHLD, &child_exit, nullptr);
        }
        sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
        execvp(operands[0], operands);
        const int error = errno;  // perror may change errno as it writes
        // No command runs in this process any more; a standard error whose
        // reader has gone must not turn status 126 or 127 into a death by signal.
        ignore_broken_pipe();
        perror(operands[0]);
        _exit(error == ENOENT ? kNotFound : kNotStartable);
    }

    // The command is running with the dispositions the timer inherited. From now
    // on keyboard interrupt and quit are the command's alone: ignored first, then
    // unblocked, so that one held back since vfork is dropped, not taken. A
    // standard error whose reader has gone must not kill the timer before it
    // reports the status.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
    ignore_broken_pipe();

    // wait3 reports whichever child ends; any the timer inherited with its
    // process are reaped and dropped, and only the command's report is kept.
    pid_t reaped;
    do {
        reaped = wait3(&run.status, 0, &run.measurement.usage);
    } while (reaped != pid && (reaped != -1 || errno == EINTR));
    if (reaped == -1) {
        fail("time: wait3");
    }
    const timeval after = read_clock();

    if (WIFSIGNALED(run.status)) {
        [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kAbnormal.data(), kAbnormal.size());
    }
    run.measurement.elapsed = elapsed_between(before, after);
    return run;
}
