#include "reaper.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "relay.h"
#include "signals.h"

namespace {

// The children that the timer had before system started the shell: children
// it was given with its process, which are not the line's; and whether it had
// any at all.
Growing<pid_t> inherited;
bool had_inherited = false;

bool is_inherited(pid_t child) {
    for (size_t i = 0; i < inherited.count; ++i) {
        if (inherited.items[i] == child) return true;
    }
    return false;
}

// The page faults of the children the timer had reaped before the shell: a
// process that execs keeps its children's usage, the timer's start included.
long faults_before = 0;

// The page faults of the orphans the timer reaped itself, and a count that is
// odd while a reap is under way, so that a reader in another thread takes the
// kernel's figure and this one as they agree.
std::atomic<long> orphans_faults{0};
std::atomic<unsigned> reaping{0};

// Whether the line runs beside a reaping thread.
bool threaded = false;
// Whether the timer is a child subreaper while the line runs, and whether it
// made itself one (which it undoes at the end).
bool subreaping = false;
bool made_subreaper = false;
// The shell, as the timer's namespace numbers it, once found.
pid_t shell = 0;

long children_faults() {
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    return children.ru_minflt;
}

// Reaps the child if it has ended (-1: any child; of this thread alone while
// the line runs beside the reaper); true when one was reaped.
bool reap(pid_t pid) {
    reaping.fetch_add(1);
    rusage usage{};
    int status = 0;
    const pid_t reaped = wait4(pid, &status, WNOHANG | (threaded ? __WNOTHREAD : 0), &usage);
    if (reaped > 0) orphans_faults.fetch_add(usage.ru_minflt);
    reaping.fetch_add(1);
    return reaped > 0;
}

// The oldest child of the thread that is not one the timer was given: the
// shell, which system started before any orphan of the line could come to
// the timer, since the kernel lists a thread's children in the order they
// came to it; 0 where /proc cannot show them.
pid_t oldest_line_child(pid_t thread) {
    static Growing<pid_t> children;
    if (!list_thread_children(thread, children)) return 0;
    for (size_t i = 0; i < children.count; ++i) {
        if (!is_inherited(children.items[i])) return children.items[i];
    }
    return 0;
}

// Reaps every child that has ended but the shell, whose status is system's.
// A zombie shell stands before the orphans among the timer's children, so the
// look ends there until system has reaped it. Where /proc cannot show which
// child is the shell, nothing is reaped until system has returned.
void reap_beside_the_shell() {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        // Looked for once there is a child to reap, and kept.
        if (shell == 0) shell = oldest_line_child(getpid());
        if (shell == 0 || info.si_pid == shell || !reap(info.si_pid)) return;
    }
}

// Reaps on a tick of the timer's own timer, and on nothing else.
void tick(int, siginfo_t* info, void*) {
    if (info->si_code != SI_TIMER) return;
    const int saved_errno = errno;
    reap_beside_the_shell();
    errno = saved_errno;
}

// The ticks: every 100 ms from 100 ms on, so that a short line has none. A
// tick signal that the timer was given ignored stays so for the command, and
// the orphans then wait to be reaped until system has returned.
constexpr long kTickNs = 100 * 1000 * 1000;
timer_t ticks;
bool ticking = false;

void start_ticks() {
    struct sigaction action = {};
    action.sa_sigaction = tick;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    // A tick waits while a batch of relayed signals runs, and the other way round.
    sigfillset(&action.sa_mask);
    struct sigaction inherited = {};
    if (sigaction(kReaperTick, &action, &inherited) != 0) return;
    if (inherited.sa_handler == SIG_IGN) {
        sigaction(kReaperTick, &inherited, nullptr);
        return;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kReaperTick;
    if (timer_create(CLOCK_MONOTONIC, &event, &ticks) != 0) return;
    const itimerspec every{{0, kTickNs}, {0, kTickNs}};
    ticking = timer_settime(ticks, 0, &every, nullptr) == 0;
}

// The first process of a pid namespace gets every orphan of the namespace
// and must reap them as they come, also where /proc cannot show which child
// is the shell. system waits for the shell alone, and blocks child exits in
// the thread that calls it; so the line runs in a second thread, whose only
// child is the shell, while the first reaps every other child, its own ones,
// with __WNOTHREAD, never the shell. The signals go to the second thread,
// which leaves them as the timer was given them, for the shell.
struct LineThread {
    sigset_t given_mask;
    SystemResult (*run)();
    SystemResult result;
    pid_t reaper;
    std::atomic<pid_t> id;
    std::atomic<bool> done;
};
// Constant-initialized, so that nothing runs for it before main.
constinit LineThread line_thread_state{};

void* line_thread(void* argument) {
    LineThread& thread = *static_cast<LineThread*>(argument);
    thread.id = static_cast<pid_t>(syscall(SYS_gettid));
    set_mask(SIG_SETMASK, &thread.given_mask, nullptr);
    thread.result = thread.run();
    // Wakes the reaper, which waits for child exits.
    thread.done = true;
    syscall(SYS_tgkill, getpid(), thread.reaper, SIGCHLD);
    return nullptr;
}

// A signal that the relay takes, sent to this thread alone (tgkill to the
// timer's pid), would wait here for ever: it goes to the whole process as it
// came, sender and value kept, where the line's thread takes it. Those sent
// to the process are left to that thread.
void hand_on_signals_of_this_thread() {
    sigset_t pending;
    if (!first_thread_pending(pending)) return;
    const sigset_t& relayed = relayed_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!has_signal(pending, signal_number) || !has_signal(relayed, signal_number)) continue;
        sigset_t only;
        sigemptyset(&only);
        add_signal(only, signal_number);
        siginfo_t info{};
        const timespec now{};
        // The thread's own are taken before the process's.
        if (sigtimedwait(&only, &info, &now) == signal_number) {
            syscall(SYS_rt_sigqueueinfo, getpid(), signal_number, &info);
        }
    }
}

SystemResult run_beside_a_reaper(const sigset_t& given_mask, SystemResult (*run_line)()) {
    LineThread& thread = line_thread_state;
    thread.given_mask = given_mask;
    thread.run = run_line;
    thread.reaper = static_cast<pid_t>(syscall(SYS_gettid));
    // The reaper takes child exits as it asks for them, and no other signal.
    sigset_t child_exit;
    sigemptyset(&child_exit);
    sigaddset(&child_exit, SIGCHLD);
    set_mask(SIG_BLOCK, &child_exit, nullptr);
    threaded = true;
    pthread_t id;
    if (pthread_create(&id, nullptr, line_thread, &thread) != 0) {
        threaded = false;
        set_mask(SIG_SETMASK, &given_mask, nullptr);
        return run_line();
    }
    while (thread.id == 0) sched_yield();
    // A wake-up that the line's thread takes instead is made up for by the
    // time limit.
    const timespec a_while{0, 50 * 1000 * 1000};
    while (!thread.done) {
        while (reap(-1)) {
        }
        siginfo_t info{};
        sigtimedwait(&child_exit, &info, &a_while);
        hand_on_signals_of_this_thread();
    }
    pthread_join(id, nullptr);
    threaded = false;
    return thread.result;
}

}  // namespace

void note_inherited_children() {
    faults_before = children_faults();
    // A timer with no child at all, as it mostly starts, needs no /proc.
    had_inherited = has_children();
    if (had_inherited) list_children(inherited);
}

RunChildren line_children() { return RunChildren{inherited.items, inherited.count, false}; }

SystemResult run_reaped(const sigset_t& given_mask, SystemResult (*run_line)()) {
    SystemResult result;
    if (getpid() == 1) {
        result = run_beside_a_reaper(given_mask, run_line);
    } else {
        // A child subreaper gets the orphans of the line, so that a line
        // process whose shell died of a stop first (one sent to the timer's
        // whole group, say) is still the timer's to find and wait for. A
        // kernel before 3.4 has no child subreapers: the line runs as before.
        int subreaper = 0;
        subreaping = prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
        made_subreaper = !subreaping && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        subreaping = subreaping || made_subreaper;
        if (subreaping) start_ticks();
        set_mask(SIG_SETMASK, &given_mask, nullptr);
        result = run_line();
        if (ticking) timer_delete(ticks);
        if (made_subreaper) prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // The shell is reaped: every child that has ended may go.
    while (reap(-1)) {
    }
    return result;
}

bool shell_has_ended() {
    if (threaded) {
        // Asked in the line's thread, whose only child is the shell.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WNOTHREAD) == 0) return info.si_pid != 0;
    } else if (!had_inherited && !subreaping) {
        // The shell is the only child there can be.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return true;
    }
    for (;;) {
        const unsigned started = reaping.load();
        if (started % 2 != 0) {
            sched_yield();
            continue;
        }
        const long children = children_faults();
        const long orphans = orphans_faults.load();
        if (reaping.load() == started) return children - orphans > faults_before;
    }
}

int let_the_traced_shell_go(int stopped_status) {
    const pid_t traced = oldest_line_child(static_cast<pid_t>(syscall(SYS_gettid)));
    if (traced == 0) return stopped_status;
    int status = stopped_status;
    while (WIFSTOPPED(status)) {
        // The trap of the exec that follows PTRACE_TRACEME is the tracing's
        // own; any other signal goes on to it.
        const int signal_number = WSTOPSIG(status);
        if (ptrace(PTRACE_DETACH, traced, nullptr, signal_number == SIGTRAP ? 0 : signal_number) != 0) {
            return stopped_status;
        }
        while (waitpid(traced, &status, 0) == -1) {
            if (errno != EINTR) return stopped_status;
        }
    }
    return status;
}
