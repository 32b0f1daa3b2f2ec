#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Paths are built by hand: snprintf is not async-signal-safe.
char* put(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    *at = '\0';
    return at;
}

char* put_number(char* at, long number) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0) *at++ = digits[--count];
    *at = '\0';
    return at;
}

char* proc_path(char* path, pid_t in_proc, const char* rest) {
    return put(put_number(put(path, "/proc/"), in_proc), rest);
}

// Whether a /proc file could not be opened for lack of descriptors since
// list_run began: a list read then may be short.
bool ran_short = false;

// Opens a /proc file to read, noting a lack of descriptors.
int open_to_read(const char* path, int flags = 0) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd == -1 && (errno == EMFILE || errno == ENFILE)) ran_short = true;
    return fd;
}

// Calls each(number) for every decimal number in the file, in order; false
// when the file cannot be read.
template <typename Each>
bool for_each_number(const char* path, Each each) {
    const int fd = open_to_read(path);
    if (fd == -1) return false;
    char buffer[512];
    long number = 0;
    bool in_number = false;
    ssize_t size;
    while ((size = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < size; ++i) {
            const char c = buffer[i];
            if (c >= '0' && c <= '9') {
                number = number * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                each(static_cast<pid_t>(number));
                number = 0;
                in_number = false;
            }
        }
    }
    if (in_number) each(static_cast<pid_t>(number));
    close(fd);
    return size == 0;
}

// Reads the start of a small /proc file into text, NUL-terminated; its
// length, or -1.
ssize_t read_text(const char* path, char* text, size_t capacity) {
    const int fd = open_to_read(path);
    if (fd == -1) return -1;
    size_t length = 0;
    ssize_t size;
    while (length < capacity - 1 && (size = read(fd, text + length, capacity - 1 - length)) > 0) {
        length += static_cast<size_t>(size);
    }
    close(fd);
    text[length] = '\0';
    return static_cast<ssize_t>(length);
}

// A line of a status file looked for by its key ("SigIgn:"), and the rest of
// it once found, NUL-terminated and cut to its capacity.
struct StatusLine {
    const char* key;
    char text[512];
    bool found;
};

// Finds each of the lines, wherever it lies in the file (a status file grows
// with the groups of its process), in one reading; false when the file
// cannot be read.
bool find_lines(const char* path, StatusLine* lines, int count) {
    const int fd = open_to_read(path);
    if (fd == -1) return false;
    constexpr int kMostLines = 4;
    size_t matched[kMostLines] = {};  // characters of each key matched at the start of this line
    bool candidate[kMostLines];       // still matching each key at the start of the line
    int copying = -1;                 // the line being copied, past its key
    size_t length = 0;
    int left = count;
    for (int k = 0; k < count; ++k) {
        lines[k].found = false;
        lines[k].text[0] = '\0';
        candidate[k] = true;
    }
    char buffer[2048];  // most status files in one read
    ssize_t size;
    while (left > 0 && (size = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < size && left > 0; ++i) {
            const char c = buffer[i];
            if (copying >= 0) {
                StatusLine& line = lines[copying];
                if (c == '\n') {
                    line.text[length] = '\0';
                    line.found = true;
                    --left;
                    copying = -1;
                } else if (length + 1 < sizeof line.text) {
                    line.text[length++] = c;
                }
            }
            if (copying >= 0 || c == '\n') {
                for (int k = 0; k < count; ++k) {
                    matched[k] = 0;
                    candidate[k] = !lines[k].found;
                }
                continue;
            }
            for (int k = 0; k < count; ++k) {
                if (!candidate[k]) continue;
                if (c != lines[k].key[matched[k]]) {
                    candidate[k] = false;
                } else if (lines[k].key[++matched[k]] == '\0') {
                    copying = k;
                    length = 0;
                }
            }
        }
    }
    close(fd);
    if (copying >= 0) {  // a last line without its newline
        lines[copying].text[length] = '\0';
        lines[copying].found = true;
    }
    return true;
}

// The signals of a status line (SigPnd:, SigIgn: ...), sixteen hexadecimal
// digits with the highest-numbered signal first, as bits, signal n at bit
// n - 1; false where the line was not found or holds none.
bool signal_bits(const StatusLine& line, unsigned long long& bits) {
    if (!line.found) return false;
    const char* digits = line.text;
    while (*digits == ' ' || *digits == '\t') ++digits;
    bits = 0;
    int count = 0;
    for (; *digits != '\0'; ++digits, ++count) {
        const char c = *digits;
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) break;
        bits = bits << 4 | static_cast<unsigned long long>(value);
    }
    return count > 0;
}

// The signals of one line of a status file; false where it cannot be read.
bool signal_line(const char* path, const char* key, unsigned long long& bits) {
    StatusLine line{key, {}, false};
    return find_lines(path, &line, 1) && signal_bits(line, bits);
}

// The pids of an "NSpid:" status line: the process as the pid namespace of
// this /proc numbers it, then as each nested one does, down to its own. Up
// to capacity of them; their count, or -1 where the line was not found.
int pids_of(const StatusLine& line, pid_t* pids, int capacity) {
    if (!line.found) return -1;
    int count = 0;
    for (const char* at = line.text; *at != '\0' && count < capacity;) {
        if (*at < '0' || *at > '9') {
            ++at;
            continue;
        }
        long number = 0;
        while (*at >= '0' && *at <= '9') number = number * 10 + (*at++ - '0');
        pids[count++] = static_cast<pid_t>(number);
    }
    return count;
}

// The pids of the "NSpid:" line of a status file; their count, or -1.
int namespace_pids(const char* status_path, pid_t* pids, int capacity) {
    StatusLine line{"NSpid:", {}, false};
    return find_lines(status_path, &line, 1) ? pids_of(line, pids, capacity) : -1;
}

constexpr int kDeepestNesting = 33;  // pid namespaces nest 32 deep at most

// Where the timer stands in this /proc: how deep its own pid namespace lies
// below that of this /proc (1 when it is the same), and its pid as this /proc
// numbers it. depth is -1 when this /proc does not show the timer as itself:
// it may belong to an unrelated namespace, or not be mounted.
struct Place {
    int depth = -1;
    pid_t in_proc = 0;
};

Place own_place() {
    pid_t pids[kDeepestNesting];
    const int count = namespace_pids("/proc/self/status", pids, kDeepestNesting);
    if (count <= 0 || pids[count - 1] != getpid()) return {};
    return {count, pids[0]};
}

// A process that /proc numbers in_proc, as the timer's own namespace numbers
// it; 0 once it has gone, or when it lies outside that namespace.
pid_t own_pid(pid_t in_proc, int depth) {
    if (depth == 1) return in_proc;
    char path[64];
    proc_path(path, in_proc, "/status");
    pid_t pids[kDeepestNesting];
    const int count = namespace_pids(path, pids, kDeepestNesting);
    return count >= depth ? pids[depth - 1] : 0;
}

// Calls each(path, end) for every thread of the process that /proc numbers
// in_proc ("self" for the timer): path is the thread's folder in /proc, end
// where its text ends, for a file name to be put after it; each returns
// false to stop. False when the threads cannot be read.
template <typename Each>
bool for_each_thread(const char* process, Each each) {
    char path[96];
    char* task_end = put(put(put(path, "/proc/"), process), "/task/");
    const int tasks = open_to_read(path, O_DIRECTORY);
    if (tasks == -1) return false;
    alignas(dirent64) char entries[1024];
    bool going = true;
    ssize_t size = 0;
    while (going && (size = getdents64(tasks, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < size && going;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            going = each(path, put(put(task_end, entry->d_name), "/"));
        }
    }
    close(tasks);
    return size != -1;
}

// Calls each(child) for every child of the process that /proc numbers
// in_proc ("self" for the timer), in /proc's numbers, whichever of its
// threads started it; false when its threads cannot be read.
template <typename Each>
bool for_each_child(const char* process, Each each) {
    return for_each_thread(process, [&](const char* path, char* end) {
        put(end, "children");
        // A thread that ends meanwhile takes its file along.
        for_each_number(path, each);
        return true;
    });
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Whether the process /proc shows is the member: it has the parent it was
// listed with, or the timer, which adopts a member whose parent ended.
bool has_a_listed_parent(const ProcStat& stat, const Member& member, pid_t timer_in_proc) {
    return stat.parent == member.parent_in_proc || (timer_in_proc > 0 && stat.parent == timer_in_proc);
}

int pidfd_open_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Descriptors kept free of pid descriptors, for reading /proc: the processes
// held are many, and those past the limit must still be found to be signalled.
constexpr rlim_t kKeptForProc = 16;

// Whether the descriptor eats into those kept for reading /proc. The limit
// is asked for again only when the one seen last would say so: the timers
// raise theirs, never lower it, while they hold descriptors.
bool in_the_reserve(int fd) {
    static rlim_t seen = 0;
    const auto in_it = [fd](rlim_t limit) {
        return limit != RLIM_INFINITY && static_cast<rlim_t>(fd) + kKeptForProc >= limit;
    };
    if (seen != 0 && !in_it(seen)) return false;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    seen = files.rlim_cur;
    return in_it(seen);
}

}  // namespace

bool starts_the_run(const RunChildren& children, pid_t child) {
    bool listed = false;
    for (size_t i = 0; i < children.count; ++i) {
        if (children.listed[i] == child) listed = true;
    }
    return listed == children.listed_are_the_run;
}

bool grow(void*& items, size_t& capacity, size_t item_size) {
    // Whole pages of the smallest size; the kernel rounds up to its own.
    constexpr size_t kFirstBytes = 4096;
    const size_t old_bytes = capacity * item_size;
    const size_t bytes = old_bytes == 0 ? kFirstBytes : old_bytes * 2;
    void* memory = old_bytes == 0
                       ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : mremap(items, old_bytes, bytes, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) return false;
    items = memory;
    capacity = bytes / item_size;
    return true;
}

void list_run(const RunChildren& children, Run& run, MemberCheck check) {
    run.listed = true;
    run.members.count = 0;
    ran_short = false;
    const Place self = own_place();
    run.timer_in_proc = self.in_proc;
    run.short_of_descriptors = ran_short;
    if (self.depth == -1) return;
    for_each_child("self", [&](pid_t child) {
        const pid_t own = own_pid(child, self.depth);
        if (own > 0 && starts_the_run(children, own)) push(run.members, Member{child, own, self.in_proc});
    });
    // Each process is looked at for children of its own in turn, in the
    // order listed, so the list holds each process after its parent.
    for (size_t next = 0; next < run.members.count; ++next) {
        const pid_t parent = run.members.items[next].in_proc;
        int threads = 0;
        if (check != nullptr && !check(run, next, threads)) continue;
        const auto add = [&](pid_t child) {
            const pid_t own = own_pid(child, self.depth);
            if (own > 0) push(run.members, Member{child, own, parent});
        };
        char path[96];
        if (threads == 1) {
            // Its one thread's list, with no look at its threads.
            put(put_number(proc_path(path, parent, "/task/"), parent), "/children");
            for_each_number(path, add);
        } else {
            put_number(path, parent);
            for_each_child(path, add);
        }
    }
    run.short_of_descriptors = ran_short;
}

int sender_in_run(const RunChildren& children, pid_t sender) {
    const Place self = own_place();
    if (self.depth != 1) return -1;
    // Pids nest no deeper than there can be processes; the bound only stops
    // a walk that a reused pid would send round.
    constexpr int kDeepest = 1 << 22;
    // A process of the run started no earlier than the timer: one that
    // started before it is not in the run, known at the first look.
    static unsigned long long timer_start = 0;
    if (timer_start == 0) {
        ProcStat own;
        if (read_stat(0, own)) timer_start = own.start;
    }
    pid_t at = sender;
    for (int step = 0; step < kDeepest; ++step) {
        ProcStat stat;
        if (!read_stat(at, stat)) return out_of_descriptors(errno) ? -1 : 0;
        if (stat.start < timer_start) return 0;
        if (stat.parent == self.in_proc) return starts_the_run(children, at) ? 1 : 0;
        if (stat.parent <= 1 || stat.parent == at) return 0;
        at = stat.parent;
    }
    return 0;
}

bool in_run(const Run& run, pid_t own) {
    for (size_t i = 0; i < run.members.count; ++i) {
        if (run.members.items[i].own == own) return true;
    }
    return false;
}

bool has_children() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool list_children(Growing<pid_t>& children) {
    children.count = 0;
    const Place self = own_place();
    if (self.depth == -1) return false;
    return for_each_child("self", [&](pid_t child) {
        const pid_t own = own_pid(child, self.depth);
        if (own > 0) push(children, own);
    });
}

bool read_stat(pid_t in_proc, ProcStat& stat) {
    char path[64];
    if (in_proc == 0) {
        put(path, "/proc/self/stat");
    } else {
        proc_path(path, in_proc, "/stat");
    }
    char text[512];
    if (read_text(path, text, sizeof text) <= 0) return false;
    // "pid (name) state ppid pgrp ...": the name may hold anything, the last
    // ")" ends it; the start time is the 22nd field, the ignored and caught
    // signals the 33rd and 34th.
    const char* at = nullptr;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ')') at = c;
    }
    if (at == nullptr || at[1] != ' ' || at[2] == '\0') return false;
    stat.state = at[2];
    constexpr int kFirst = 4;
    constexpr int kLast = 34;
    unsigned long long fields[kLast - kFirst + 1] = {};
    int field = 3;  // the state was field 3
    for (at += 3; *at != '\0'; ++at) {
        if (*at == ' ') {
            if (++field > kLast) break;
        } else if (*at >= '0' && *at <= '9' && field >= kFirst) {
            fields[field - kFirst] = fields[field - kFirst] * 10 + static_cast<unsigned long long>(*at - '0');
        }
    }
    if (field < 22) return false;
    stat.parent = static_cast<pid_t>(fields[0]);
    stat.group = static_cast<pid_t>(fields[1]);
    stat.threads = static_cast<int>(fields[20 - kFirst]);
    stat.start = fields[22 - kFirst];
    // A line that ends before the dispositions, or is cut short in them,
    // holds none: the kernel's goes on past them.
    stat.dispositions = field > kLast;
    stat.ignored = fields[33 - kFirst];
    stat.caught = fields[34 - kFirst];
    return true;
}

bool first_thread_pending(sigset_t& pending) {
    unsigned long long bits = 0;
    if (!signal_line("/proc/self/status", "SigPnd:", bits)) return false;
    sigemptyset(&pending);
    pending.__val[0] = bits;
    return true;
}

bool refused_as_unknown(int error) { return error == ENOSYS || error == EPERM; }

bool still_running(int pid_descriptor) {
    return syscall(SYS_pidfd_send_signal, pid_descriptor, 0, nullptr, 0) == 0 || refused_as_unknown(errno);
}

bool list_thread_children(pid_t thread, Growing<pid_t>& children) {
    children.count = 0;
    const Place self = own_place();
    if (self.depth == -1) return false;
    // /proc/self/task numbers the threads as this /proc's namespace does: the
    // thread is the one whose status gives its own number last.
    char children_path[96] = "";
    bool found = false;
    for_each_thread("self", [&](const char* path, char* end) {
        put(end, "status");
        pid_t pids[kDeepestNesting];
        const int count = namespace_pids(path, pids, kDeepestNesting);
        if (count <= 0 || pids[count - 1] != thread) return true;
        found = true;
        put(end, "children");
        put(children_path, path);
        return false;
    });
    if (!found) return false;
    return for_each_number(children_path, [&](pid_t child) {
        const pid_t own = own_pid(child, self.depth);
        if (own > 0) push(children, own);
    });
}

int open_member(const Member& member, pid_t timer_in_proc, ProcStat& stat) {
    stat = ProcStat{};
    const int fd = pidfd_open_of(member.own);
    if (fd == -1) {
        if (out_of_descriptors(errno)) return kNoDescriptor;
        if (!refused_as_unknown(errno)) return kGone;
        // No pid descriptors here: the process is the one listed if it
        // still has the listed parent.
        if (!read_stat(member.in_proc, stat)) return out_of_descriptors(errno) ? kNoDescriptor : kGone;
        return has_a_listed_parent(stat, member, timer_in_proc) && stat.state != 'Z' ? kByPid : kGone;
    }
    if (in_the_reserve(fd)) {
        close(fd);
        return kNoDescriptor;
    }
    // The descriptor holds the process that has the pid now. It is the one
    // listed if it still has the listed parent; and what /proc showed of it
    // was of this process if it is still there afterwards, since a pid is
    // free for another only once its process has gone. The descriptor may
    // have been the last one the timer could open, leaving none for /proc.
    if (!read_stat(member.in_proc, stat)) {
        const bool no_descriptor_left = out_of_descriptors(errno);
        close(fd);
        return no_descriptor_left ? kNoDescriptor : kGone;
    }
    if (!has_a_listed_parent(stat, member, timer_in_proc) || !still_running(fd)) {
        close(fd);
        return kGone;
    }
    return fd;
}

bool ignores(const Member& member, int signal_number) {
    char path[64];
    proc_path(path, member.in_proc, "/status");
    StatusLine lines[] = {{"NSpid:", {}, false}, {"SigIgn:", {}, false}, {"SigCgt:", {}, false}};
    if (!find_lines(path, lines, 3)) return false;
    const unsigned long long bit = 1ULL << (signal_number - 1);
    unsigned long long bits = 0;
    if (signal_bits(lines[1], bits) && (bits & bit) != 0) return true;
    // The first process of a nested pid namespace: the kernel drops every
    // signal from outside that it has no handler for.
    pid_t pids[kDeepestNesting];
    const int count = pids_of(lines[0], pids, kDeepestNesting);
    return count >= 2 && pids[count - 1] == 1 && signal_bits(lines[2], bits) && (bits & bit) == 0;
}

bool is_first_process(const Member& member) {
    char path[64];
    proc_path(path, member.in_proc, "/status");
    pid_t pids[kDeepestNesting];
    const int count = namespace_pids(path, pids, kDeepestNesting);
    return count >= 2 && pids[count - 1] == 1;
}
