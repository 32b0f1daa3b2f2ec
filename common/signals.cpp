#include "signals.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <iterator>

namespace {

// The signals whose default would end the timer and leave its command running
// on, and the window change, which some programs take as their stop signal.
// The real-time signals are added as the C library numbers them.
constexpr int kPassedOn[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,   SIGUSR2, SIGPWR,
                             SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSTKFLT, SIGWINCH};

// The signals of a fault. A real fault cannot be held back: the kernel ends
// the process by it whatever its mask. One that a process sends (a watchdog's
// abort) is passed on like any other stop, so these are passed on too.
constexpr int kFaults[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Signals whose default is to do nothing.
constexpr int kIgnoredByDefault[] = {SIGWINCH, SIGCHLD, SIGURG, SIGCONT};

// The C library's own two signals, below the first real-time signal it
// names: one for cancelling threads, one for changing their users.
constexpr int kLibraryOwn[] = {32, 33};

// A process may send a signal with any code up to SI_USER (kill, tgkill,
// sigqueue, or rt_sigqueueinfo with a code of its choice); the kernel's own
// codes are above it.
bool from_a_process(const siginfo_t& info) { return info.si_code <= SI_USER; }

// The kernel's record of a signal's disposition, for the system call that
// reads and sets it.
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

constexpr int kBitsPerWord = sizeof(unsigned long) * CHAR_BIT;

// Signals that the kernel sends only to a whole foreground group (the
// terminal's keys and its new size): from the kernel, the command has them.
constexpr int kGroupWideFromTheKernel[] = {SIGINT, SIGQUIT, SIGWINCH};

bool is_one_of(int signal_number, const int* first, const int* last) {
    for (const int* at = first; at != last; ++at) {
        if (*at == signal_number) return true;
    }
    return false;
}

}  // namespace

void add_signal(sigset_t& set, int signal_number) {
    const unsigned bit = static_cast<unsigned>(signal_number - 1);
    set.__val[bit / kBitsPerWord] |= 1UL << (bit % kBitsPerWord);
}

void remove_signal(sigset_t& set, int signal_number) {
    const unsigned bit = static_cast<unsigned>(signal_number - 1);
    set.__val[bit / kBitsPerWord] &= ~(1UL << (bit % kBitsPerWord));
}

bool has_signal(const sigset_t& set, int signal_number) {
    const unsigned bit = static_cast<unsigned>(signal_number - 1);
    return (set.__val[bit / kBitsPerWord] >> (bit % kBitsPerWord) & 1) != 0;
}

int set_mask(int how, const sigset_t* set, sigset_t* old) {
    return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, _NSIG / 8));
}

bool is_ignored(int signal_number) {
    KernelAction action{};
    return syscall(SYS_rt_sigaction, signal_number, nullptr, &action, _NSIG / 8) == 0 &&
           action.handler == SIG_IGN;
}

bool copy_disposition(int from, int to) {
    // The kernel's record holds what the C library adds to a handler (its
    // return path), so a copy of it works on any signal.
    KernelAction action{};
    return syscall(SYS_rt_sigaction, from, nullptr, &action, _NSIG / 8) == 0 &&
           syscall(SYS_rt_sigaction, to, &action, nullptr, _NSIG / 8) == 0;
}

void add_passed_on(sigset_t& set) {
    for (const int signal_number : kPassedOn) add_signal(set, signal_number);
    for (const int signal_number : kFaults) add_signal(set, signal_number);
    for (const int signal_number : kLibraryOwn) add_signal(set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        add_signal(set, signal_number);
    }
}

bool is_stop(int signal_number) { return signal_number != SIGWINCH; }

bool is_termination(int signal_number) {
    return signal_number == SIGHUP || signal_number == SIGINT || signal_number == SIGQUIT ||
           signal_number == SIGTERM;
}

bool is_own_fault(const siginfo_t& info) {
    return is_one_of(info.si_signo, std::begin(kFaults), std::end(kFaults)) &&
           (!from_a_process(info) || info.si_pid == getpid());
}

bool to_pass_on(const siginfo_t& info, const RunChildren& children, Run& run) {
    if (!from_a_process(info)) {
        if (is_one_of(info.si_signo, std::begin(kGroupWideFromTheKernel),
                      std::end(kGroupWideFromTheKernel))) {
            return false;
        }
        // A terminal that hangs up signals its session's leader alone; once
        // that has gone, the whole foreground group, the command included.
        if (info.si_signo == SIGHUP && info.si_code == SI_KERNEL) return getsid(0) == getpid();
        return true;
    }
    // A sender outside the timer's pid namespace has no number in it.
    if (info.si_pid <= 0) return true;
    // The children that start the run are known without /proc.
    if (children.listed_are_the_run) {
        for (size_t i = 0; i < children.count; ++i) {
            if (children.listed[i] == info.si_pid) return false;
        }
    }
    if (!run.listed) {
        const int in = sender_in_run(children, info.si_pid);
        if (in != -1) return in == 0;
        list_run(children, run);
    }
    return !in_run(run, info.si_pid);
}

bool carries_value(const siginfo_t& info) { return info.si_code < SI_USER && info.si_code != SI_TKILL; }

int send_as_taken(pid_t pid, const siginfo_t& info) {
    return carries_value(info) ? sigqueue(pid, info.si_signo, info.si_value) : kill(pid, info.si_signo);
}

void end_by(int signal_number) {
    if (is_one_of(signal_number, std::begin(kIgnoredByDefault), std::end(kIgnoredByDefault))) return;
    KernelAction default_action{};
    default_action.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, _NSIG / 8);
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    add_signal(only, signal_number);
    set_mask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}
