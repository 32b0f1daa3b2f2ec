#include "reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "relay.h"
#include "signals.h"

namespace {

// The children that the timer had before the line started: children it was
// given with its process, which are not the line's.
Growing<pid_t> inherited;

// Whether the timer made itself a child subreaper (which it undoes at the end).
bool made_subreaper = false;

// The signals that have the handler. While the line's thread runs, it alone
// takes those sent to the process, each in turn, and its handler writes each
// whole into the pipe, so that the loop passes them on in the order they
// came; the first thread takes only those sent to it alone. The line's thread
// writes one with no signal number once the line has ended.
sigset_t relayed;
int from_handler = -1;
int to_loop = -1;
// Readable while one of them waits, for the first thread or the process.
int relayed_fd = -1;
// Readable once a child has ended.
int child_exit_fd = -1;

// A signal that has the handler, whose disposition the C library's own two
// signals get; 0 before there is one.
int handler_model = 0;

// Hands a signal that the line's thread took on to the loop, as it came; a
// fault of the timer's own ends it as it would have. The write blocks while
// the pipe is full: the loop reads on.
void hand_on(int, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (is_own_fault(*info)) end_by(info->si_signo);
    [[maybe_unused]] const ssize_t written = write(to_loop, info, sizeof *info);
    errno = saved_errno;
}

// Installs the handler on a signal that was inherited at its default and not
// blocked; puts back one that was inherited ignored. The shell still starts
// with the dispositions the timer was given: system resets handled signals
// to their default for it. The C library's own two signals, which its
// sigaction refuses, get the disposition of model, a signal that has the
// handler already.
bool install(int signal_number, const sigset_t& blocked, const struct sigaction& handler, int& model) {
    if (has_signal(blocked, signal_number)) return false;
    if (signal_number >= 32 && signal_number < SIGRTMIN) {
        return model != 0 && !is_ignored(signal_number) && copy_disposition(model, signal_number);
    }
    struct sigaction inherited = {};
    if (sigaction(signal_number, &handler, &inherited) != 0) return false;
    if (inherited.sa_handler == SIG_IGN) {
        sigaction(signal_number, &inherited, nullptr);
        return false;
    }
    if (model == 0) model = signal_number;
    return true;
}

// The loop's descriptors; false, with errno set, when they cannot all be had.
bool make_descriptors() {
    sigset_t child_exit;
    sigemptyset(&child_exit);
    sigaddset(&child_exit, SIGCHLD);
    int ends[2] = {-1, -1};
    relayed_fd = signalfd(-1, &relayed, SFD_NONBLOCK | SFD_CLOEXEC);
    child_exit_fd = signalfd(-1, &child_exit, SFD_NONBLOCK | SFD_CLOEXEC);
    if (relayed_fd != -1 && child_exit_fd != -1 && pipe2(ends, O_CLOEXEC) == 0) {
        from_handler = ends[0];
        to_loop = ends[1];
        fcntl(from_handler, F_SETFL, O_NONBLOCK);
        return true;
    }
    const int error = errno;
    if (relayed_fd != -1) close(relayed_fd);
    if (child_exit_fd != -1) close(child_exit_fd);
    errno = error;
    return false;
}

// Takes one of the signals in the set that waits, without waiting; its
// number, or 0 when none does. The kernel hands those sent to the thread
// alone first.
int take_one(const sigset_t& set, siginfo_t& info) {
    const timespec now{};
    const long taken = syscall(SYS_rt_sigtimedwait, &set, &info, &now, _NSIG / 8);
    return taken > 0 ? static_cast<int>(taken) : 0;
}

// Takes every relayed signal that waits, for the first thread or the process:
// once the line's thread takes none any more.
void take_every_relayed(bool shell_ended) {
    siginfo_t info;
    while (take_one(relayed, info) != 0) pass_on(info, shell_ended);
}

// Takes the relayed signals that wait for the first thread alone, as /proc
// shows them, leaving those of the process to the line's thread; false when
// there were none (or /proc cannot tell, when every one is taken).
bool take_the_first_threads() {
    sigset_t pending;
    if (!first_thread_pending(pending)) {
        take_every_relayed(false);
        return true;
    }
    bool any = false;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!has_signal(pending, signal_number) || !has_signal(relayed, signal_number)) continue;
        sigset_t only;
        sigemptyset(&only);
        add_signal(only, signal_number);
        siginfo_t info;
        if (take_one(only, info) != 0) pass_on(info, false);
        any = true;
    }
    return any;
}

// Takes every signal that the handler has handed on; true once the line's
// thread has said that the line has ended.
bool take_from_the_handler(bool shell_ended) {
    siginfo_t handed[64];
    ssize_t size;
    while ((size = read(from_handler, handed, sizeof handed)) > 0) {
        for (size_t i = 0; i < static_cast<size_t>(size) / sizeof handed[0]; ++i) {
            if (handed[i].si_signo == 0) {
                shell_ended = true;
            } else {
                pass_on(handed[i], shell_ended);
            }
        }
    }
    return shell_ended;
}

}  // namespace

void note_inherited_children() {
    // A timer with no child at all, as it mostly starts, needs no /proc.
    if (has_children()) list_children(inherited);
}

RunChildren line_children() { return RunChildren{inherited.items, inherited.count, false}; }

void adopt_orphans() {
    if (getpid() == 1 || inherited.count > 0) return;
    int subreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper != 0) return;
    made_subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

void stop_adopting() {
    if (made_subreaper) prctl(PR_SET_CHILD_SUBREAPER, 0);
    made_subreaper = false;
}

void reap_orphans() {
    // __WNOTHREAD: the first thread's own children, which the shell is not.
    int status;
    while (wait4(-1, &status, WNOHANG | __WNOTHREAD, nullptr) > 0) {
    }
}

bool open_signals(sigset_t& given_mask) {
    struct sigaction handler = {};
    handler.sa_flags = SA_RESTART | SA_SIGINFO;
    handler.sa_sigaction = hand_on;
    sigemptyset(&handler.sa_mask);
    add_passed_on(handler.sa_mask);
    sigaddset(&handler.sa_mask, SIGINT);
    sigaddset(&handler.sa_mask, SIGQUIT);
    // The first thread holds back every signal that it may take, from before
    // the handler goes in: none can end the timer while it installs them.
    sigset_t held = handler.sa_mask;
    sigaddset(&held, SIGCHLD);
    set_mask(SIG_BLOCK, &held, &given_mask);
    sigemptyset(&relayed);
    int& model = handler_model;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (has_signal(handler.sa_mask, signal_number) &&
            install(signal_number, given_mask, handler, model)) {
            add_signal(relayed, signal_number);
        }
    }
    // A signal given ignored is unblocked again, so that the kernel keeps on
    // discarding it.
    sigset_t first_thread = given_mask;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (has_signal(relayed, signal_number)) add_signal(first_thread, signal_number);
    }
    sigaddset(&first_thread, SIGCHLD);
    set_mask(SIG_SETMASK, &first_thread, nullptr);
    if (make_descriptors()) return true;
    // A limit of open files too low for three more is raised for them alone:
    // the shell inherits the one the timer was given.
    rlimit files{};
    if (errno != EMFILE || getrlimit(RLIMIT_NOFILE, &files) != 0 || !more_descriptors()) return false;
    const bool made = make_descriptors();
    const int error = errno;
    setrlimit(RLIMIT_NOFILE, &files);
    errno = error;
    return made;
}

void take_back_the_librarys_signals() {
    for (int signal_number = 32; signal_number < SIGRTMIN; ++signal_number) {
        if (has_signal(relayed, signal_number)) copy_disposition(handler_model, signal_number);
    }
}

void line_ended() {
    siginfo_t end{};
    [[maybe_unused]] const ssize_t written = write(to_loop, &end, sizeof end);
}

bool run_until_the_end() {
    // Those known by their pid alone are looked at again after a wait that
    // doubles from 10 ms to half a second.
    constexpr int kFirstLookMs = 10;
    constexpr int kLongestLookMs = 500;
    static Growing<pollfd> polled;
    bool shell_ended = false;
    // Whether a relayed signal that waits may be the first thread's own: not
    // once the waiting ones were found to be the process's, until the line's
    // thread hands one on (it takes them in turn).
    bool look_at_relayed = true;
    bool by_pid = false;
    int look_ms = kFirstLookMs;
    for (;;) {
        polled.count = 0;
        push(polled, pollfd{child_exit_fd, POLLIN, 0});
        push(polled, pollfd{from_handler, shell_ended ? short{0} : short{POLLIN}, 0});
        push(polled, pollfd{relayed_fd, shell_ended || look_at_relayed ? short{POLLIN} : short{0}, 0});
        poll_the_waited(polled);
        // A signal held back waits for the shell to appear or for system to
        // return, moments that no descriptor tells of: looked at every
        // millisecond until then.
        const int timeout = any_held_back() ? 1 : by_pid ? look_ms : -1;
        const int ready = poll(polled.items, polled.count, timeout);
        if (ready == -1 && errno != EINTR) break;
        // The wait grows with each look, whatever else wakes the loop, and
        // starts again once no process is waited for by its pid.
        if (!by_pid) {
            look_ms = kFirstLookMs;
        } else if (ready == 0) {
            look_ms = look_ms * 2 > kLongestLookMs ? kLongestLookMs : look_ms * 2;
        }
        // One batch: the line is listed once for every signal in it.
        if (!shell_ended && (polled.items[1].revents & POLLIN) != 0) {
            look_at_relayed = true;
            if (take_from_the_handler(false)) {
                shell_ended = true;
                // A stop that went to the timer with the shell (to their
                // whole group) was queued before the shell ended: it waits.
                take_every_relayed(true);
            }
        }
        if ((polled.items[2].revents & POLLIN) != 0) {
            if (shell_ended) {
                take_every_relayed(true);
            } else {
                look_at_relayed = take_the_first_threads();
            }
        }
        if (any_held_back()) pass_on_the_held_back(shell_ended);
        end_batch();
        // After every batch, so that a child's end that the line's thread
        // took and dropped, in the moments its mask lets it, is made up for.
        signalfd_siginfo drained[16];
        while (read(child_exit_fd, drained, sizeof drained) > 0) {
        }
        reap_orphans();
        const bool left = any_waited_left(polled, by_pid);
        if (shell_ended && !left) break;
    }
    return waited_for_any();
}
