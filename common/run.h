// The processes of a run, found through /proc: the children of the timer that
// start it and all their descendants, however many, read from the child lists
// of every thread; and the pid descriptors through which shtime signals them
// and waits for them, so that no pid is signalled after it could have been
// reused. Nothing here allocates from the C library's heap: lists grow in
// memory mapped straight from the kernel.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

// Grows the storage of a list to hold at least one more item; false when no
// memory could be had.
bool grow(void*& items, size_t& capacity, size_t item_size);

// A list that grows as it needs to; it is never freed, and is reused when
// emptied.
template <typename T>
struct Growing {
    T* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

// Appends the item; false, leaving the list as it was, when no memory could be had.
template <typename T>
bool push(Growing<T>& list, const T& item) {
    if (list.count == list.capacity) {
        void* items = list.items;
        if (!grow(items, list.capacity, sizeof(T))) return false;
        list.items = static_cast<T*>(items);
    }
    list.items[list.count++] = item;
    return true;
}

// Which of the timer's children start its run: those listed, or all but those.
struct RunChildren {
    const pid_t* listed = nullptr;
    size_t count = 0;
    bool listed_are_the_run = true;
};

// Whether the timer's child, as its own namespace numbers it, starts the run.
bool starts_the_run(const RunChildren& children, pid_t child);

// A process of a run: its pid as this /proc numbers it and as the timer's own
// pid namespace does, and its parent's as this /proc numbers it.
struct Member {
    pid_t in_proc;
    pid_t own;
    pid_t parent_in_proc;
};

// The processes of a run, each listed after its parent.
struct Run {
    bool listed = false;      // whether list_run has filled it
    pid_t timer_in_proc = 0;  // the timer as this /proc numbers it, once listed; 0 where it does not show it
    bool short_of_descriptors = false;  // whether a /proc file went unread for lack of descriptors
    Growing<Member> members;
};

// What list_run does with each process it has listed, in the order listed,
// before it reads that process's children: false when the process is found
// to be no longer the one listed, whose children are then not read. threads
// is how many it has, as the check read it, or 0 where it did not.
using MemberCheck = bool (*)(const Run& run, size_t index, int& threads);

// Fills run with the processes of the run, read from /proc now, each checked
// first where a check is given. A process whose storage could not be had is
// left out; so is one that no descriptor was left to find
// (short_of_descriptors then says so).
void list_run(const RunChildren& children, Run& run, MemberCheck check = nullptr);

// Whether the process, numbered as the timer's own namespace numbers it, is
// in the run.
bool in_run(const Run& run, pid_t own);

// Whether the sender, numbered as the timer's own namespace numbers it, is a
// process of the run, found by walking up from it through its parents to the
// timer: 1 when it is, 0 when it is not (or has gone), -1 where this /proc
// numbers processes otherwise than the timer's namespace does, or no
// descriptor was left to read it with, and only a listing of the run can tell.
int sender_in_run(const RunChildren& children, pid_t sender);

// Replaces the list with the timer's children as /proc shows them now, as pids
// of its own namespace; false where /proc cannot show them. A timer that
// has_children tells has none needs no /proc to know it.
bool list_children(Growing<pid_t>& children);

// Replaces the list with the children of one thread of the timer, numbered
// as the timer's own namespace numbers it, as pids of that namespace; false
// where /proc cannot show them.
bool list_thread_children(pid_t thread, Growing<pid_t>& children);

// Fills pending with the signals waiting for the timer's first thread alone
// (sent to it with tgkill), as /proc shows them; false where it cannot.
bool first_thread_pending(sigset_t& pending);

// Whether the timer has any child at all, ended or not; needs no /proc.
bool has_children();

// What /proc shows of a process: its parent and process group as this /proc
// numbers them, its state letter, when it started, in clock ticks since the
// system booted, how many threads it has, and, where the file shows them
// (dispositions), which of the signals 1 to 31 it ignores and which it
// catches, signal n at bit n - 1.
struct ProcStat {
    pid_t parent = 0;
    pid_t group = 0;
    char state = 0;
    unsigned long long start = 0;
    int threads = 0;
    bool dispositions = false;
    unsigned long long ignored = 0;
    unsigned long long caught = 0;
};

// Reads what /proc shows of the process that it numbers in_proc ("self" when
// 0); false once it has gone, or when no descriptor was left to read with
// (errno then says so).
bool read_stat(pid_t in_proc, ProcStat& stat);

// What open_member found.
constexpr int kGone = -1;          // the process has ended, or is no longer the one listed
constexpr int kNoDescriptor = -2;  // it is there, but no pid descriptor could be had
constexpr int kByPid = -3;         // it is there, checked through /proc; this system has no pid descriptors

// A pid descriptor of the member, once it is checked to be the process that
// was listed (alive, with the same parent, or with the timer as its parent
// since its own ended); or kGone, kNoDescriptor, or kByPid where the kernel
// has no pid descriptors (before Linux 5.3) or a sandbox's filter refuses
// them. timer_in_proc is the timer as this /proc numbers it (Run's). seen is
// what the check read of the process, for a descriptor or kByPid.
int open_member(const Member& member, pid_t timer_in_proc, ProcStat& seen);

// Whether the system call failed because this system does not offer it: an
// old kernel's ENOSYS, or the EPERM of a sandbox's filter written before it.
bool refused_as_unknown(int error);

// Whether the process that a pid descriptor holds has not ended; true where
// the system refuses pid descriptors' signals, and cannot tell.
bool still_running(int pid_descriptor);

// Whether the signal cannot end the member, as /proc shows it now: the
// member ignores it, or is the first process of a pid namespace of its own
// with no handler for it, which the kernel spares every such signal.
bool ignores(const Member& member, int signal_number);

// Whether the member is the first process of a pid namespace of its own,
// which the kernel spares every signal from outside that it has no handler
// for; false where /proc cannot tell.
bool is_first_process(const Member& member);
