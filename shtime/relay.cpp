#include "relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "reaper.h"
#include "signals.h"

namespace {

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

// The line's processes, listed afresh for each batch of signals.
Run line;

// A process that got a stop and does not ignore it: the timer reports only
// once each has ended. It is held by its pid descriptor, or, where there is
// none to be had, known by its pid and when it started.
struct Waited {
    int fd;  // its pid descriptor, readable once it has ended; -1 for one known by its pid
    pid_t own;
    pid_t in_proc;
    unsigned long long start;
    bool ended;
    size_t polled_at;  // where the loop's last poll held its descriptor; kNotPolled if nowhere
};
Growing<Waited> waited;
constexpr size_t kNotPolled = ~size_t{0};

// The pid descriptor of a process of the line in a batch: a descriptor, or
// kGone, kNoDescriptor or kByPid; and whether the waited list keeps it once
// the batch is over.
struct Held {
    int fd;
    bool kept;
};
// The line's processes in a batch, in the order of line.members.
Growing<Held> descriptors;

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
// with, or by pid where the system refuses pid descriptors' signals; false
// when it was refused (the process has become another user).
bool send(int fd, pid_t own, const siginfo_t& info) {
    long sent;
    if (carries_value(info)) {
        siginfo_t queued{};
        queued.si_signo = info.si_signo;
        queued.si_code = SI_QUEUE;
        queued.si_pid = getpid();
        queued.si_uid = getuid();
        queued.si_value = info.si_value;
        sent = syscall(SYS_pidfd_send_signal, fd, info.si_signo, &queued, 0);
    } else {
        sent = syscall(SYS_pidfd_send_signal, fd, info.si_signo, nullptr, 0);
    }
    if (sent == 0) return true;
    return refused_as_unknown(errno) && send_as_taken(own, info) == 0;
}

// Sends the signal to a process of the line as it is held: by descriptor, or
// by pid; after one that asks it to end, continues it.
bool send_to(int fd, pid_t own, const siginfo_t& info) {
    if (!(fd >= 0 ? send(fd, own, info) : send_as_taken(own, info) == 0)) return false;
    if (is_termination(info.si_signo)) {
        siginfo_t resume{};
        resume.si_signo = SIGCONT;
        resume.si_code = SI_USER;
        if (fd >= 0) {
            send(fd, own, resume);
        } else {
            send_as_taken(own, resume);
        }
    }
    return true;
}

// Whether a process waited for by its pid alone is still the one that got
// the stop: there, started when it did, and not ended.
bool still_there(const Waited& entry) {
    ProcStat stat;
    return read_stat(entry.in_proc, stat) && stat.start == entry.start && stat.state != 'Z' &&
           stat.state != 'X';
}

bool is_waited(pid_t own) {
    for (size_t i = 0; i < waited.count; ++i) {
        if (waited.items[i].own == own) return true;
    }
    return false;
}

// Adds a process to the waited list as it is held; false when it cannot be
// waited for (no memory, or it has gone meanwhile).
bool wait_for(int fd, const Member& member) {
    Waited entry{fd, member.own, member.in_proc, 0, false, kNotPolled};
    if (fd < 0) {
        ProcStat stat;
        if (!read_stat(member.in_proc, stat)) return false;
        entry.fd = -1;
        entry.start = stat.start;
    }
    return push(waited, entry);
}

// Passes one signal on, with the line as this batch found it: to the shell
// while it runs and to each of its descendants, and to every orphan of the
// line and theirs, the timer's own children.
void pass_on(const siginfo_t& info, bool shell_ended) {
    const int signal_number = info.si_signo;
    // system ignores interrupt and quit; whichever thread takes one drops it.
    if (signal_number == SIGINT || signal_number == SIGQUIT) return;
    if (is_own_fault(info)) end_by(signal_number);
    const RunChildren children = line_children();
    if (!to_pass_on(info, children, line)) return;
    if (!line.listed) list_run(children, line);
    // A limit of open files that leaves none to read /proc with is raised to
    // the hard one: the shell, which inherits the limit, runs already, or,
    // where there is no one to pass the signal to, the timer ends below.
    if (line.members.count == 0 && more_descriptors()) list_run(children, line);
    if (line.members.count == 0) {
        // A line that /proc no longer shows: the stop goes to those waited for.
        for (size_t i = 0; i < waited.count && is_stop(signal_number); ++i) {
            Waited& entry = waited.items[i];
            // One known by its pid alone is looked at first: its pid may be another's now.
            if (!entry.ended && entry.fd < 0) entry.ended = !still_there(entry);
            if (!entry.ended) send_to(entry.fd, entry.own, info);
        }
        // No one at all to pass it to, before the shell exists or where /proc
        // cannot show it: the timer ends by it, as it would have without it.
        if (!shell_ended && waited.count == 0) end_by(signal_number);
        return;
    }
    // Every process is held by its descriptor before any is signalled: a shell
    // that dies of the signal at once would otherwise leave its children to
    // the timer before they were found to be the line's.
    while (descriptors.count < line.members.count) {
        const Member& member = line.members.items[descriptors.count];
        int fd = open_member(member, line.timer_in_proc);
        if (fd == kNoDescriptor && more_descriptors()) fd = open_member(member, line.timer_in_proc);
        if (!push(descriptors, Held{fd, false})) break;  // no memory for its descriptor
    }
    // The shell first, as the kernel would signal a group: a shell that saw
    // its command die before it got the signal itself would say so. Every
    // signal of the batch goes to every process, also after the first stop
    // has made it one to wait for; past the descriptors the timer may have,
    // and where the system has none, by pid.
    for (size_t i = 0; i < descriptors.count; ++i) {
        const Member& member = line.members.items[i];
        Held& held = descriptors.items[i];
        if (held.fd == kGone || !send_to(held.fd, member.own, info) || !is_stop(signal_number)) continue;
        if (!held.kept && !is_waited(member.own) && !ignores(member, signal_number) &&
            wait_for(held.fd, member)) {
            held.kept = held.fd >= 0;
        }
    }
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

// Marks the waited processes that have ended; true while any has not. Those
// held by a descriptor are known by the loop's poll of it; those known by
// their pid alone are looked at.
bool any_waited_left(const Growing<pollfd>& polled, bool& by_pid) {
    by_pid = false;
    bool left = false;
    for (size_t i = 0; i < waited.count; ++i) {
        Waited& entry = waited.items[i];
        if (entry.ended) continue;
        if (entry.fd >= 0) {
            if (entry.polled_at != kNotPolled &&
                (polled.items[entry.polled_at].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                close(entry.fd);
                entry.ended = true;
            }
        } else {
            entry.ended = !still_there(entry);
            by_pid = by_pid || !entry.ended;
        }
        left = left || !entry.ended;
    }
    return left;
}

}  // namespace

bool open_relay(sigset_t& given_mask) {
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
    int model = 0;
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
    if (errno != EMFILE || getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) {
        return false;
    }
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
    const bool made = make_descriptors();
    const int error = errno;
    setrlimit(RLIMIT_NOFILE, &files);
    errno = error;
    return made;
}

void line_ended() {
    siginfo_t end{};
    [[maybe_unused]] const ssize_t written = write(to_loop, &end, sizeof end);
}

bool relay_until_the_end() {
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
        for (size_t i = 0; i < waited.count; ++i) {
            Waited& entry = waited.items[i];
            entry.polled_at = kNotPolled;
            if (!entry.ended && entry.fd >= 0 && push(polled, pollfd{entry.fd, POLLIN, 0})) {
                entry.polled_at = polled.count - 1;
            }
        }
        const int ready = poll(polled.items, polled.count, by_pid ? look_ms : -1);
        if (ready == -1 && errno != EINTR) break;
        look_ms = ready == 0 ? (look_ms * 2 > kLongestLookMs ? kLongestLookMs : look_ms * 2) : kFirstLookMs;
        // One batch: the line is listed once for every signal in it.
        line.listed = false;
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
        for (size_t i = 0; i < descriptors.count; ++i) {
            if (descriptors.items[i].fd >= 0 && !descriptors.items[i].kept) close(descriptors.items[i].fd);
        }
        descriptors.count = 0;
        // After every batch, so that a child's end that the line's thread
        // took and dropped, in the moments its mask lets it, is made up for.
        signalfd_siginfo drained[16];
        while (read(child_exit_fd, drained, sizeof drained) > 0) {
        }
        reap_orphans();
        const bool left = any_waited_left(polled, by_pid);
        if (shell_ended && !left) break;
    }
    return waited.count > 0;
}
