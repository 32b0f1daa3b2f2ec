#include "shell.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// The children that the timer had before system started the shell: children
// it was given with its process, which are not the line's; and whether it had
// any at all.
Growing<pid_t> inherited;
bool had_inherited = false;

// The page faults of the children the timer has reaped, before the shell: a
// process that execs keeps its children's usage, the timer's start included.
long reaped_faults_before = 0;

long reaped_faults() {
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    return children.ru_minflt;
}

// The line's processes, listed afresh for each batch of signals.
Run line;

// A process that got a stop from the timer and does not ignore it: the timer
// reports only once each has ended.
struct Waited {
    int fd;  // its pid descriptor, readable once it has ended
    pid_t own;
};
Growing<Waited> waited;

// The pid descriptor of a process of the line in a batch: a descriptor, or
// kGone or kNoDescriptor; and whether the waited list keeps it once the batch
// is over.
struct Held {
    int fd;
    bool kept;
};
// The line's processes in a batch, in the order of line.members.
Growing<Held> descriptors;

// Set once system has returned, by the thread that called it.
volatile sig_atomic_t system_returned = 0;
// Set once a signal has found a process of the line.
volatile sig_atomic_t line_seen = 0;

// The signals that the handlers take, so that a batch can take the others
// that wait: every one that the handler was installed for.
sigset_t taken_by_the_handler;

// A stop is a signal whose default would end a process: every signal passed
// on but the window change.
bool is_stop(int signal_number) { return signal_number != SIGWINCH; }

// Whether the shell has ended, when no process of the line is left: it was
// seen, system has returned, or a child has been reaped (system reaps the
// shell alone, and any program that ran faulted pages in) or waits to be
// while the timer was given none. Never a child exit that is pending: one may
// be an inherited child's, or sent by anyone.
bool shell_has_ended() {
    if (system_returned != 0 || line_seen != 0) return true;
    if (reaped_faults() > reaped_faults_before) return true;
    siginfo_t info{};
    return !had_inherited && waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Raises the timer's limit of open files to the most it may have, once the
// descriptors of the line's processes have reached it: the shell that
// inherits the limit is running already, and the timer starts nothing more.
// False when it cannot be raised.
bool more_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return false;
    files.rlim_cur = files.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// Sends the signal through a pid descriptor, with the value it was queued
// with; false when it was refused (the process has become another user).
bool send(int fd, const siginfo_t& info) {
    if (info.si_code == SI_QUEUE) {
        siginfo_t queued{};
        queued.si_signo = info.si_signo;
        queued.si_code = SI_QUEUE;
        queued.si_pid = getpid();
        queued.si_uid = getuid();
        queued.si_value = info.si_value;
        return syscall(SYS_pidfd_send_signal, fd, info.si_signo, &queued, 0) == 0;
    }
    return syscall(SYS_pidfd_send_signal, fd, info.si_signo, nullptr, 0) == 0;
}

bool is_waited(pid_t own) {
    for (size_t i = 0; i < waited.count; ++i) {
        if (waited.items[i].own == own) return true;
    }
    return false;
}

// Passes one signal on, with the line as this batch found it.
void pass_on(const siginfo_t& info) {
    const int signal_number = info.si_signo;
    // Once the shell has ended, a stop goes to the processes that are waited
    // for, and nothing is read from /proc.
    if (system_returned != 0) {
        if (is_stop(signal_number)) {
            for (size_t i = 0; i < waited.count; ++i) send(waited.items[i].fd, info);
        }
        return;
    }
    const RunChildren children{inherited.items, inherited.count, false};
    if (!to_pass_on(info, children, line)) return;
    if (!line.listed) list_run(children, line);
    if (line.members.count == 0) {
        // No one to pass it to, before the shell exists or where /proc cannot
        // show it: the timer ends by it, as it would have without the handler.
        if (!shell_has_ended()) end_by(signal_number);
        return;
    }
    line_seen = 1;
    // Every process is held by its descriptor before any is signalled: a shell
    // that dies of the signal at once would otherwise leave its children to
    // another parent before they were found to be the line's.
    while (descriptors.count < line.members.count) {
        int fd = open_member(line.members.items[descriptors.count]);
        if (fd == kNoDescriptor && more_descriptors())
            fd = open_member(line.members.items[descriptors.count]);
        if (!push(descriptors, Held{fd, false})) break;  // no memory for its descriptor
    }
    // The shell first, as the kernel would signal a group: a shell that saw
    // its command die before it got the signal itself would say so.
    for (size_t i = 0; i < descriptors.count; ++i) {
        const Member& member = line.members.items[i];
        Held& held = descriptors.items[i];
        if (held.fd == kNoDescriptor) {
            // More processes than descriptors: still stopped, but not waited for.
            send_as_taken(member.own, info);
        } else if (held.fd != kGone) {
            // Every signal of the batch goes to it, also after the first stop
            // has made it one to wait for.
            if (send(held.fd, info) && is_stop(signal_number) && !held.kept && !is_waited(member.own) &&
                !ignores(member, signal_number) && push(waited, Waited{held.fd, member.own})) {
                held.kept = true;
            }
        }
    }
}

// Takes a signal sent to the timer, and every other that waits: the line is
// read from /proc once for them all, so a backlog costs one look. A signal
// from the line itself, one that went to the whole group from the kernel, or
// one after the shell has ended when no stop was passed on, is not passed
// on. The timer's own fault ends it. Only async-signal-safe calls, and errno
// kept: the timer reads it after system.
void take_signals(int, siginfo_t* first, void*) {
    const int saved_errno = errno;
    line.listed = false;
    siginfo_t info = *first;
    const timespec now{};
    do {
        if (is_own_fault(info)) end_by(info.si_signo);
        pass_on(info);
    } while (sigtimedwait(&taken_by_the_handler, &info, &now) > 0);
    for (size_t i = 0; i < descriptors.count; ++i) {
        if (descriptors.items[i].fd >= 0 && !descriptors.items[i].kept) close(descriptors.items[i].fd);
    }
    descriptors.count = 0;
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
bool install(int signal_number, const sigset_t& blocked, const struct sigaction& handler) {
    if (sigismember(&blocked, signal_number) == 1) return false;
    struct sigaction inherited {};
    sigaction(signal_number, &handler, &inherited);
    if (inherited.sa_handler != SIG_IGN) return true;
    sigaction(signal_number, &inherited, nullptr);
    return false;
}

// While the shell runs, system ignores interrupt and quit, so the kernel drops
// a process's as well as the terminal's; they stay system's, and a handler
// that does nothing keeps them from ending the timer once system puts back the
// inherited dispositions, before the timer has reported. Every other signal
// that the timers pass on goes to the line. The signals are held back while
// the handlers go in, so that one inherited ignored is never taken in the
// moment before it is put back: held back and then ignored again, it is
// discarded. Returns the mask the timer was given.
sigset_t take_signals_for_the_line() {
    reaped_faults_before = reaped_faults();
    // A timer with no child at all, as it mostly starts, needs no /proc.
    had_inherited = has_children();
    if (had_inherited) list_children(inherited);
    struct sigaction handler {};
    handler.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    add_passed_on(handler.sa_mask);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, &handler.sa_mask, &blocked);
    struct sigaction keyboard = handler;
    keyboard.sa_flags = SA_RESTART;
    keyboard.sa_handler = keep_running;
    install(SIGINT, blocked, keyboard);
    install(SIGQUIT, blocked, keyboard);
    handler.sa_sigaction = take_signals;
    sigemptyset(&taken_by_the_handler);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGINT && signal_number != SIGQUIT &&
            sigismember(&handler.sa_mask, signal_number) == 1 && install(signal_number, blocked, handler)) {
            sigaddset(&taken_by_the_handler, signal_number);
        }
    }
    return blocked;
}

// After a stop was passed on, waits until every process that got it has
// ended; a further stop meanwhile goes to them too.
void wait_for_the_stopped() {
    static Growing<pollfd> polled;
    for (;;) {
        polled.count = 0;
        for (size_t i = 0; i < waited.count; ++i) {
            if (waited.items[i].fd >= 0 && !push(polled, pollfd{waited.items[i].fd, POLLIN, 0})) return;
        }
        if (polled.count == 0) return;
        if (poll(polled.items, polled.count, -1) == -1 && errno != EINTR) return;
        for (size_t i = 0, at = 0; i < waited.count; ++i) {
            if (waited.items[i].fd < 0) continue;
            if ((polled.items[at++].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                close(waited.items[i].fd);
                waited.items[i].fd = -1;
            }
        }
    }
}

// Runs the line through system and returns its status, with errno as system
// left it; waits for the processes that a stop was passed to.
struct SystemResult {
    int status;
    int error;
};

SystemResult run_line() {
    // system reports a shell that never started as one that exited 127, and
    // writes nothing; only errno, which it leaves alone when the shell ran,
    // tells the two apart.
    errno = 0;
    const int status = system(command_line);
    const SystemResult result{status, errno};
    system_returned = 1;
    wait_for_the_stopped();
    return result;
}

// The first process of a pid namespace, and a child subreaper, get the
// namespace's orphans as children, and must reap them. system waits for the
// shell alone, and blocks child exits in the thread that calls it; so the
// line runs in a second thread, whose only child is the shell, while the
// first reaps every other child, its own ones, with __WNOTHREAD, never the
// shell. The signals go to the second thread, which leaves them as the timer
// was given them, for the shell.
struct LineThread {
    sigset_t given_mask;
    SystemResult result;
    pid_t reaper;
    std::atomic<bool> done;
};
// Constant-initialized, so that nothing runs for it before main.
constinit LineThread line_thread_state{};

void* line_thread(void* argument) {
    LineThread& thread = *static_cast<LineThread*>(argument);
    pthread_sigmask(SIG_SETMASK, &thread.given_mask, nullptr);
    thread.result = run_line();
    // Wakes the reaper, which waits for child exits.
    thread.done = true;
    syscall(SYS_tgkill, getpid(), thread.reaper, SIGCHLD);
    return nullptr;
}

void reap_orphans() {
    siginfo_t info{};
    while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WNOTHREAD) == 0 && info.si_pid != 0) {
        info = {};
    }
}

bool reaps_orphans() {
    int subreaper = 0;
    return getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}

SystemResult run_line_beside_a_reaper(const sigset_t& given_mask) {
    LineThread& thread = line_thread_state;
    thread.given_mask = given_mask;
    thread.reaper = static_cast<pid_t>(syscall(SYS_gettid));
    // The reaper takes child exits as it asks for them, and no other signal.
    sigset_t child_exit;
    sigemptyset(&child_exit);
    sigaddset(&child_exit, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_exit, nullptr);
    pthread_t id;
    if (pthread_create(&id, nullptr, line_thread, &thread) != 0) {
        sigprocmask(SIG_SETMASK, &given_mask, nullptr);
        return run_line();
    }
    // A wake-up that the line's thread takes instead is made up for by the
    // time limit.
    const timespec a_while{0, 50 * 1000 * 1000};
    while (!thread.done) {
        reap_orphans();
        siginfo_t info{};
        sigtimedwait(&child_exit, &info, &a_while);
    }
    pthread_join(id, nullptr);
    reap_orphans();
    return thread.result;
}

}  // namespace

ShellRun run_shell(char* const operands[]) {
    join_operands(operands);
    ShellRun run;
    const sigset_t given_mask = take_signals_for_the_line();
    const bool reaper = reaps_orphans();
    if (!reaper) sigprocmask(SIG_SETMASK, &given_mask, nullptr);
    const timeval t0 = read_clock();
    // system ignores interrupt and quit while the shell runs; what the shell or
    // its commands did is not this timer's to report.
    const SystemResult result = reaper ? run_line_beside_a_reaper(given_mask) : run_line();
    const int status = result.status;
    const int error = result.error;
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
