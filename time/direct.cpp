#include "direct.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kAbnormal = "Command terminated abnormally.\n";
constexpr int kNotFound = 127;          // exit status of a child whose program does not exist
constexpr int kNotStartable = 126;      // exit status of a child whose program could not start
constexpr int kLongestAncestry = 4096;  // parents followed at most from a sender up to the command

// The signals that would end the timer alone and leave its command running:
// sent to the timer, they are passed on to the command.
constexpr int kPassedOn[] = {SIGHUP, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

[[noreturn]] void fail(const char* prefix) {
    perror(prefix);
    exit(1);
}

// The parent of a process as /proc shows it, or 0 when /proc cannot tell.
pid_t parent_of(pid_t process) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return 0;
    }
    // "pid (name) state ppid ...": the name may hold blanks and parentheses,
    // so the fields are read after its last ')'. They fit in the first bytes.
    char text[256];
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    if (size <= 0) {
        return 0;
    }
    text[size] = '\0';
    const char* name_end = strrchr(text, ')');
    if (name_end == nullptr || name_end[1] != ' ' || name_end[2] == '\0' || name_end[3] != ' ') {
        return 0;
    }
    return static_cast<pid_t>(strtol(name_end + 4, nullptr, 10));
}

// Whether the sender is the command or one of its descendants, so that the
// signal has reached the command already (a command that signals its own
// group). /proc is trusted only when it shows the command as the timer's own
// child: a /proc of another pid namespace shows other processes under the
// same numbers. A sender that has already ended cannot be traced.
bool sent_from_the_command(pid_t sender, pid_t command) {
    if (sender == command) {
        return true;
    }
    if (sender <= 1 || parent_of(command) != getpid()) {
        return false;
    }
    pid_t process = sender;
    for (int step = 0; step < kLongestAncestry && process > 1 && process != getpid(); ++step) {
        process = parent_of(process);
        if (process == command) {
            return true;
        }
    }
    return false;
}

// Whether a signal that the timer took is the command's to get from it. A
// hang-up from the kernel went to the whole foreground group, the command
// included, unless the timer leads its session: then it came to the timer alone.
bool to_pass_on(const siginfo_t& info, pid_t command) {
    const bool from_a_process =
        info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
    if (!from_a_process) {
        return info.si_signo != SIGHUP || getsid(0) == getpid();
    }
    return !sent_from_the_command(info.si_pid, command);
}

// Ends the timer by the signal, as if it had never been held back. The first
// process of a pid namespace is immune to its own default signals, so it
// exits with the status a shell gives such a death instead.
[[noreturn]] void end_by(int signal_number) {
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}

// Reaps every child that has ended, without blocking; true once the command
// is among them, its status and usage then in run. The ends of children the
// timer inherited with its process are dropped.
bool reaped_the_command(pid_t command, DirectRun& run) {
    for (;;) {
        const pid_t reaped = wait3(&run.status, WNOHANG, &run.measurement.usage);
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
    struct sigaction child_exit {};
    sigaction(SIGCHLD, nullptr, &child_exit);
    const bool child_exit_ignored = child_exit.sa_handler == SIG_IGN;
    if (child_exit_ignored) {
        signal(SIGCHLD, SIG_DFL);
    }

    // From before vfork until the command has been reaped, the timer takes its
    // signals only when it asks for them: keyboard interrupt and quit until it
    // ignores them, child exits and the signals it passes on for good. One
    // that the timer inherited ignored stays ignored and is not passed on, so
    // a run started immune to hang-ups stays immune; one inherited blocked
    // stays blocked. Blocked signals reach even the first process of a pid
    // namespace, which the kernel spares every default one.
    sigset_t passed_on;
    sigemptyset(&passed_on);
    for (const int signal_number : kPassedOn) {
        struct sigaction inherited {};
        sigaction(signal_number, nullptr, &inherited);
        if (inherited.sa_handler != SIG_IGN) {
            sigaddset(&passed_on, signal_number);
        }
    }
    sigset_t held = passed_on;
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGQUIT);
    sigaddset(&held, SIGCHLD);
    sigset_t inherited_mask;
    sigprocmask(SIG_BLOCK, &held, &inherited_mask);
    for (const int signal_number : kPassedOn) {
        if (sigismember(&inherited_mask, signal_number) == 1) {
            sigdelset(&passed_on, signal_number);
        }
    }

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
    sigset_t waited = passed_on;
    sigaddset(&waited, SIGCHLD);
    sigset_t running_mask;
    sigorset(&running_mask, &inherited_mask, &waited);
    sigprocmask(SIG_SETMASK, &running_mask, nullptr);
    ignore_broken_pipe();

    // The timer sleeps until a child ends or a signal comes for the command.
    // Passing on and reaping happen here alone, so a reaped pid is never
    // signalled. Where passing on is refused (the command has become another
    // user), the timer ends by the signal, as it would have without it.
    for (;;) {
        siginfo_t info{};
        const int taken = sigwaitinfo(&waited, &info);
        if (taken == -1) {
            if (errno != EINTR) {
                fail("time: sigwaitinfo");
            }
        } else if (taken == SIGCHLD) {
            if (reaped_the_command(pid, run)) {
                break;
            }
        } else if (to_pass_on(info, pid) && kill(pid, taken) == -1) {
            end_by(taken);
        }
    }
    const timeval after = read_clock();

    if (WIFSIGNALED(run.status)) {
        [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kAbnormal.data(), kAbnormal.size());
    }
    run.measurement.elapsed = elapsed_between(before, after);
    return run;
}
