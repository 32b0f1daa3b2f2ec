#include "relay.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "reaper.h"
#include "signals.h"

namespace {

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
};
Growing<Waited> waited;

// The pid descriptor of a process of the line in a batch: a descriptor, or
// kGone, kNoDescriptor or kByPid; and whether the waited list keeps it once
// the batch is over.
struct Held {
    int fd;
    bool kept;
};
// The line's processes in a batch, in the order of line.members.
Growing<Held> descriptors;

// Set once system has returned, by the thread that called it.
volatile sig_atomic_t system_returned = 0;

// The signals that the handlers take, so that a batch can take the others
// that wait: every one that the handler was installed for.
sigset_t taken_by_the_handler;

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
// by pid.
bool send_to(int fd, pid_t own, const siginfo_t& info) {
    return fd >= 0 ? send(fd, own, info) : send_as_taken(own, info) == 0;
}

// The same, for the continue signal that follows a stop.
void continue_it(int fd, pid_t own) {
    siginfo_t info{};
    info.si_signo = SIGCONT;
    info.si_code = SI_USER;
    send_to(fd, own, info);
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
    Waited entry{fd, member.own, member.in_proc, 0, false};
    if (fd < 0) {
        ProcStat stat;
        if (!read_stat(member.in_proc, stat)) return false;
        entry.fd = -1;
        entry.start = stat.start;
    }
    return push(waited, entry);
}

// Passes one signal on, with the line as this batch found it.
void pass_on(const siginfo_t& info) {
    const int signal_number = info.si_signo;
    // Once the shell has ended, a stop goes to the processes that are waited
    // for, and nothing is read from /proc.
    if (system_returned != 0) {
        if (!is_stop(signal_number)) return;
        for (size_t i = 0; i < waited.count; ++i) {
            Waited& entry = waited.items[i];
            // One known by its pid alone is looked at first: its pid may be another's now.
            if (!entry.ended && entry.fd < 0) entry.ended = !still_there(entry);
            if (!entry.ended && send_to(entry.fd, entry.own, info)) continue_it(entry.fd, entry.own);
        }
        return;
    }
    const RunChildren children = line_children();
    if (!to_pass_on(info, children, line)) return;
    if (!line.listed) list_run(children, line);
    if (line.members.count == 0) {
        // No one to pass it to, before the shell exists or where /proc cannot
        // show it: the timer ends by it, as it would have without the handler.
        if (!shell_has_ended()) end_by(signal_number);
        return;
    }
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
    // its command die before it got the signal itself would say so. Every
    // signal of the batch goes to every process, also after the first stop
    // has made it one to wait for; past the descriptors the timer may have,
    // and where the system has none, by pid.
    for (size_t i = 0; i < descriptors.count; ++i) {
        const Member& member = line.members.items[i];
        Held& held = descriptors.items[i];
        if (held.fd == kGone || !send_to(held.fd, member.own, info) || !is_stop(signal_number)) continue;
        // A stopped process acts on a stop only once it is continued, as a
        // service manager does after its stop signal.
        continue_it(held.fd, member.own);
        if (!held.kept && !is_waited(member.own) && !ignores(member, signal_number) &&
            wait_for(held.fd, member)) {
            held.kept = held.fd >= 0;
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
// blocked; puts back one that was inherited ignored. The handlers restart
// what they interrupt (the report's writes among them) and take one signal at
// a time. The shell still starts with the dispositions the timer was given:
// system resets handled signals to their default for it. The C library's own
// two signals, which its sigaction refuses, get the disposition of model, a
// signal that has the handler already.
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

// Whether the signal that ended the shell is one the timers pass on as a stop.
bool is_passed_on_stop(int signal_number) {
    sigset_t passed;
    sigemptyset(&passed);
    add_passed_on(passed);
    return has_signal(passed, signal_number) && is_stop(signal_number);
}

// After a stop that the timer did not pass on ended the shell: waits for the
// rest of the line, each process that is in the timer's own process group
// (a group stop reached it too) and does not ignore the stop.
void wait_for_the_rest(int signal_number) {
    ProcStat own;
    if (!read_stat(0, own)) return;
    line.listed = false;
    list_run(line_children(), line);
    for (size_t i = 0; i < line.members.count; ++i) {
        const Member& member = line.members.items[i];
        ProcStat stat;
        // One that the timer may not signal (it has become another user) is
        // skipped, as when a stop is passed on.
        if (is_waited(member.own) || !read_stat(member.in_proc, stat) || stat.group != own.group ||
            ignores(member, signal_number) || kill(member.own, 0) != 0) {
            continue;
        }
        const int fd = open_member(member);
        if (fd != kGone && !wait_for(fd, member) && fd >= 0) close(fd);
    }
}

}  // namespace

sigset_t relay_signals() {
    note_inherited_children();
    struct sigaction handler = {};
    handler.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    add_passed_on(handler.sa_mask);
    // The reaper's ticks wait while a batch runs.
    sigaddset(&handler.sa_mask, kReaperTick);
    sigset_t blocked;
    set_mask(SIG_BLOCK, &handler.sa_mask, &blocked);
    struct sigaction keyboard = handler;
    keyboard.sa_flags = SA_RESTART;
    keyboard.sa_handler = keep_running;
    int keyboard_model = 0;
    install(SIGINT, blocked, keyboard, keyboard_model);
    install(SIGQUIT, blocked, keyboard, keyboard_model);
    handler.sa_sigaction = take_signals;
    sigemptyset(&taken_by_the_handler);
    int model = 0;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGINT && signal_number != SIGQUIT &&
            has_signal(handler.sa_mask, signal_number) && signal_number != kReaperTick &&
            install(signal_number, blocked, handler, model)) {
            add_signal(taken_by_the_handler, signal_number);
        }
    }
    return blocked;
}

const sigset_t& relayed_signals() { return taken_by_the_handler; }

void shell_returned(int status) {
    // The handlers wait while the rest of the line is looked for: they use
    // the same lists.
    sigset_t held;
    set_mask(SIG_BLOCK, &taken_by_the_handler, &held);
    if (WIFSIGNALED(status) && is_passed_on_stop(WTERMSIG(status))) wait_for_the_rest(WTERMSIG(status));
    system_returned = 1;
    set_mask(SIG_SETMASK, &held, nullptr);
}

void wait_for_the_stopped() {
    // Those known by their pid alone are looked at again every 20 ms.
    constexpr int kLookAgainMs = 20;
    static Growing<pollfd> polled;
    for (;;) {
        polled.count = 0;
        bool by_pid = false;
        for (size_t i = 0; i < waited.count; ++i) {
            Waited& entry = waited.items[i];
            if (entry.ended) continue;
            if (entry.fd >= 0) {
                if (!push(polled, pollfd{entry.fd, POLLIN, 0})) return;
                continue;
            }
            entry.ended = !still_there(entry);
            by_pid = by_pid || !entry.ended;
        }
        if (polled.count == 0 && !by_pid) return;
        if (poll(polled.items, polled.count, by_pid ? kLookAgainMs : -1) == -1 && errno != EINTR) return;
        for (size_t i = 0, at = 0; i < waited.count && at < polled.count; ++i) {
            Waited& entry = waited.items[i];
            if (entry.ended || entry.fd < 0) continue;
            if ((polled.items[at++].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                close(entry.fd);
                entry.ended = true;
            }
        }
    }
}
