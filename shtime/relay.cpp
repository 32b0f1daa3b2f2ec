#include "relay.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
    // Whether it got the stop at its default, which ends it unless it is the
    // first process of a pid namespace of its own: looked at once the batch
    // is over, if it has not ended by then. Dropped once found to be one.
    bool unless_first_process;
    bool dropped;
    size_t polled_at;  // where the loop's last poll held its descriptor; kNotPolled if nowhere
};
Growing<Waited> waited;
constexpr size_t kNotPolled = ~size_t{0};
// How many of them have not ended, and how many of those are known by their
// pid alone; how many were dropped; and how many have been looked at after
// their batch.
size_t waited_left = 0;
size_t waited_by_pid = 0;
size_t waited_dropped = 0;
size_t waited_settled = 0;
// The descriptors of the waited, watched together, so that a wake costs what
// ended, not what is waited for; -1 where the system gives no such watch,
// which leaves each to be polled.
int watch = -1;
bool watch_tried = false;
// The waited as their pids, in order, for the batch to look them up.
Growing<pid_t> waited_pids;
bool waited_pids_sorted = false;

// The pid descriptor of a process of the line in a batch: a descriptor, or
// kGone, kNoDescriptor or kByPid; and whether the waited list keeps it once
// the batch is over.
struct Held {
    int fd;
    bool kept;
    ProcStat seen;  // what the check of the process read of it
};
// The line's processes in a batch, in the order of line.members.
Growing<Held> descriptors;

// Whether this batch has read the line again after a stop.
bool newcomers_looked_for = false;

// Signals that came while the line had no process to pass them to.
Growing<siginfo_t> held_back;
Growing<siginfo_t> retried;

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

// Whether the process is waited for already, from an earlier batch: a
// process of this batch is marked as kept once it is.
bool is_waited(pid_t own) {
    if (waited.count == 0) return false;
    if (!waited_pids_sorted) {
        waited_pids.count = 0;
        for (size_t i = 0; i < waited.count; ++i) {
            if (!waited.items[i].dropped) push(waited_pids, waited.items[i].own);
        }
        std::sort(waited_pids.items, waited_pids.items + waited_pids.count);
        waited_pids_sorted = true;
    }
    return std::binary_search(waited_pids.items, waited_pids.items + waited_pids.count, own);
}

// Marks a waited process ended.
void has_ended(Waited& entry) {
    if (entry.fd >= 0) close(entry.fd);
    entry.ended = true;
    --waited_left;
    if (entry.fd < 0) --waited_by_pid;
}

// Adds a process to the waited list as it is held, with what its hold read
// of it; false when it cannot be waited for (no memory, or it has gone
// meanwhile). One known by its pid is known by when it started too, read
// again where the hold read nothing of it.
bool wait_for(int fd, const Member& member, const ProcStat& seen, bool unless_first_process) {
    Waited entry{fd, member.own, member.in_proc, seen.start, false, unless_first_process, false, kNotPolled};
    if (fd < 0) {
        ProcStat stat;
        if (seen.state == 0 && !read_stat(member.in_proc, stat)) return false;
        entry.fd = -1;
        if (seen.state == 0) entry.start = stat.start;
    }
    if (!push(waited, entry)) return false;
    ++waited_left;
    if (fd < 0) ++waited_by_pid;
    if (fd >= 0 && !watch_tried) {
        watch_tried = true;
        watch = epoll_create1(EPOLL_CLOEXEC);
    }
    if (fd >= 0 && watch >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = waited.count - 1;
        if (epoll_ctl(watch, EPOLL_CTL_ADD, fd, &event) != 0) {
            // Polled with the rest from then on.
            close(watch);
            watch = -1;
        }
    }
    return true;
}

// Holds the process of the line at index by its descriptor, once all before
// it are held: false when it is gone, or is no longer the one listed; threads
// is how many it has, as the check read it.
bool hold(const Run& run, size_t index, int& threads) {
    threads = 0;
    if (index != descriptors.count) return true;  // one before it found no memory
    const Member& member = run.members.items[index];
    ProcStat seen;
    int fd = open_member(member, run.timer_in_proc, seen);
    if (fd == kNoDescriptor && more_descriptors()) fd = open_member(member, run.timer_in_proc, seen);
    if (!push(descriptors, Held{fd, false, seen})) return true;  // no memory for its descriptor
    threads = seen.threads;
    return fd != kGone;
}

// Holds every process of the line by its descriptor before any is
// signalled: a shell that dies of the signal at once would otherwise leave
// its children to the timer before they were found to be the line's. A line
// read by list_run with hold as its check is held already.
void hold_the_line() {
    int threads;
    while (descriptors.count < line.members.count) {
        const size_t before = descriptors.count;
        hold(line, before, threads);
        if (descriptors.count == before) break;  // no memory for its descriptor
    }
}

// Closes the descriptors held for this batch alone.
void let_go_of_the_line() {
    for (size_t i = 0; i < descriptors.count; ++i) {
        if (descriptors.items[i].fd >= 0 && !descriptors.items[i].kept) close(descriptors.items[i].fd);
    }
    descriptors.count = 0;
}

// Reads the line afresh, each process held as it is listed. A limit of open
// files that leaves too few to read /proc with is raised to the hard one, and
// the line read again: the shell, which inherits the limit, runs already.
void read_the_line(const RunChildren& children) {
    let_go_of_the_line();
    list_run(children, line, hold);
    if (line.short_of_descriptors && more_descriptors()) {
        let_go_of_the_line();
        list_run(children, line, hold);
    }
}

// What a stop does to a process of the line, by its dispositions as /proc
// showed them just before the stop was sent, where it shows them for the
// signal, or as it shows them now.
enum class Fate { kSpared, kEnds, kEndsUnlessFirstProcess };
Fate fate_of(const Member& member, const ProcStat& seen, int signal_number) {
    if (seen.dispositions && signal_number < 32) {
        const unsigned long long bit = 1ULL << (signal_number - 1);
        if ((seen.ignored & bit) != 0) return Fate::kSpared;
        return (seen.caught & bit) != 0 ? Fate::kEnds : Fate::kEndsUnlessFirstProcess;
    }
    return ignores(member, signal_number) ? Fate::kSpared : Fate::kEnds;
}

// Sends the signal to the line's processes from the first given on, the
// shell first, as the kernel would signal a group: a shell that saw its
// command die before it got the signal itself would say so. Every signal of
// the batch goes to every process, also after the first stop has made it one
// to wait for; past the descriptors the timer may have, and where the system
// has none, by pid.
void send_to_the_line(const siginfo_t& info, size_t first) {
    for (size_t i = first; i < descriptors.count; ++i) {
        const Member& member = line.members.items[i];
        Held& held = descriptors.items[i];
        if (held.fd == kGone || !send_to(held.fd, member.own, info) || !is_stop(info.si_signo)) continue;
        if (held.kept || is_waited(member.own)) continue;
        const Fate fate = fate_of(member, held.seen, info.si_signo);
        if (fate != Fate::kSpared &&
            wait_for(held.fd, member, held.seen, fate == Fate::kEndsUnlessFirstProcess)) {
            held.kept = held.fd >= 0;
        }
    }
}

// A process that came to the timer while the line was being read (its
// parent ended meanwhile, a shell that died of the same stop, say) may have
// been read under neither parent. After a stop the line is read again, until
// a reading finds no one new, and each newcomer gets the stop too: a child of
// the timer that was not read before, and its descendants, which came along.
// A process that the line started since (a trap's cleanup) is a child of a
// process that was read, and is left alone.
void pass_on_to_newcomers(const siginfo_t& info, const RunChildren& children) {
    constexpr int kMostReadings = 8;
    static Run again;
    static Growing<pid_t> known;
    static Growing<pid_t> newcomers;  // as this /proc numbers them
    static Growing<pid_t> adopted;
    for (int reading = 0; reading < kMostReadings; ++reading) {
        known.count = 0;
        for (size_t i = 0; i < line.members.count; ++i) push(known, line.members.items[i].own);
        std::sort(known.items, known.items + known.count);
        // A newcomer is a child of the first thread, which gets the orphans:
        // where each of its children was read, the line needs no second
        // reading.
        if (list_thread_children(getpid(), adopted)) {
            bool all_known = true;
            for (size_t i = 0; i < adopted.count && all_known; ++i) {
                all_known = std::binary_search(known.items, known.items + known.count, adopted.items[i]) ||
                            !starts_the_run(children, adopted.items[i]);
            }
            if (all_known) return;
        }
        list_run(children, again);
        const size_t first_new = line.members.count;
        newcomers.count = 0;
        for (size_t i = 0; i < again.members.count; ++i) {
            const Member& member = again.members.items[i];
            if (std::binary_search(known.items, known.items + known.count, member.own)) continue;
            bool came_along = member.parent_in_proc == again.timer_in_proc;
            for (size_t j = 0; j < newcomers.count && !came_along; ++j) {
                came_along = newcomers.items[j] == member.parent_in_proc;
            }
            if (came_along && push(line.members, member)) push(newcomers, member.in_proc);
        }
        if (line.members.count == first_new) return;
        hold_the_line();
        send_to_the_line(info, first_new);
    }
}

}  // namespace

// Passes one signal on, with the line as this batch found it: to the shell
// while it runs and to each of its descendants, and to every orphan of the
// line and theirs, the timer's own children.
void pass_on(const siginfo_t& info, bool shell_ended) {
    const int signal_number = info.si_signo;
    // system ignores interrupt and quit; whichever thread takes one drops it.
    if (signal_number == SIGINT || signal_number == SIGQUIT) return;
    if (is_own_fault(info)) end_by(signal_number);
    // Once the shell has ended, what is left of the line is what a stop went
    // to, or what runs on unwaited for: a window change is for neither.
    if (shell_ended && !is_stop(signal_number)) return;
    const RunChildren children = line_children();
    bool to_pass = to_pass_on(info, children, line);
    // A line that the sender was looked for in, read short of descriptors,
    // is read again with the limit of open files raised, and the sender
    // looked for again.
    if (line.listed && line.short_of_descriptors && more_descriptors()) {
        read_the_line(children);
        to_pass = to_pass_on(info, children, line);
    }
    if (!to_pass) return;
    if (!line.listed) read_the_line(children);
    if (line.members.count == 0) {
        // A line that /proc no longer shows: the stop goes to those waited for.
        for (size_t i = 0; i < waited.count && is_stop(signal_number); ++i) {
            Waited& entry = waited.items[i];
            // One known by its pid alone is looked at first: its pid may be another's now.
            if (!entry.ended && entry.fd < 0 && !still_there(entry)) has_ended(entry);
            if (!entry.ended) send_to(entry.fd, entry.own, info);
        }
        if (shell_ended || waited.count > 0) return;
        // While the shell runs, a line with no process in it is one whose
        // shell is not there yet, or has gone and system has not returned
        // (the kernel reaps it at once where child exits were given
        // ignored): the signal waits for the moment that ends. Where /proc
        // cannot show the timer at all, there is no one to pass it to, and
        // the timer ends by it, as it would have without it.
        if (line.timer_in_proc == 0 || !push(held_back, info)) end_by(signal_number);
        return;
    }
    hold_the_line();
    send_to_the_line(info, 0);
    // Once a batch: the later signals of the batch go to the newcomers too.
    if (is_stop(signal_number) && !newcomers_looked_for) {
        newcomers_looked_for = true;
        pass_on_to_newcomers(info, children);
    }
}

bool any_waited_left(const Growing<pollfd>& polled, bool& by_pid) {
    if (watch >= 0) {
        epoll_event events[64];
        int ready;
        while (waited_left > 0 && (ready = epoll_wait(watch, events, 64, 0)) > 0) {
            for (int i = 0; i < ready; ++i) {
                Waited& entry = waited.items[events[i].data.u64];
                if (!entry.ended) has_ended(entry);
            }
        }
    }
    // Those that got a stop at its default and have not ended since are
    // looked at once: the first process of a pid namespace is spared it.
    // What /proc shows is of the one waited for if it is still there after.
    for (; waited_settled < waited.count; ++waited_settled) {
        Waited& entry = waited.items[waited_settled];
        if (entry.ended || !entry.unless_first_process ||
            !is_first_process(Member{entry.in_proc, entry.own, 0})) {
            continue;
        }
        const bool there = entry.fd >= 0 ? still_running(entry.fd) : still_there(entry);
        has_ended(entry);
        if (there) {
            entry.dropped = true;
            ++waited_dropped;
        }
    }
    // Those known by their pid alone are looked at; those polled one by one
    // (where there is no watch) by the loop's poll.
    for (size_t i = 0; i < waited.count && (waited_by_pid > 0 || watch < 0); ++i) {
        Waited& entry = waited.items[i];
        if (entry.ended) continue;
        if (entry.fd < 0) {
            if (!still_there(entry)) has_ended(entry);
        } else if (watch < 0 && entry.polled_at != kNotPolled &&
                   (polled.items[entry.polled_at].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            has_ended(entry);
        }
    }
    by_pid = waited_by_pid > 0;
    return waited_left > 0;
}

void poll_the_waited(Growing<pollfd>& polled) {
    if (watch >= 0) {
        if (waited_left > waited_by_pid) push(polled, pollfd{watch, POLLIN, 0});
        return;
    }
    for (size_t i = 0; i < waited.count; ++i) {
        Waited& entry = waited.items[i];
        entry.polled_at = kNotPolled;
        if (!entry.ended && entry.fd >= 0 && push(polled, pollfd{entry.fd, POLLIN, 0})) {
            entry.polled_at = polled.count - 1;
        }
    }
}

void end_batch() {
    line.listed = false;
    waited_pids_sorted = false;
    newcomers_looked_for = false;
    let_go_of_the_line();
}

bool waited_for_any() { return waited.count > waited_dropped; }

bool more_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return false;
    files.rlim_cur = files.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

bool any_held_back() { return held_back.count > 0; }

void pass_on_the_held_back(bool shell_ended) {
    retried.count = 0;
    for (size_t i = 0; i < held_back.count; ++i) push(retried, held_back.items[i]);
    held_back.count = 0;
    for (size_t i = 0; i < retried.count; ++i) pass_on(retried.items[i], shell_ended);
}
