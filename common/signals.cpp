#include "signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace {

// The signals whose default would end the timer and leave its command running
// on, and the window change, which some programs take as their stop signal.
// The real-time signals are added as the C library numbers them.
constexpr int kPassedOn[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,   SIGUSR2, SIGPWR,
                             SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSTKFLT, SIGWINCH};

// Signals that the kernel sends only to a whole foreground group (the
// terminal's keys and its new size): from the kernel, the command has them.
constexpr int kGroupWideFromTheKernel[] = {SIGINT, SIGQUIT, SIGWINCH};

bool is_one_of(int signal_number, const int* first, const int* last) {
    for (const int* at = first; at != last; ++at) {
        if (*at == signal_number) return true;
    }
    return false;
}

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

// Calls each(number) for every decimal number in the file, in order; false
// when the file cannot be read.
template <typename Each>
bool for_each_number(const char* path, Each each) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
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

// The pids of the "NSpid:" line of a status file: the process as the pid
// namespace of this /proc numbers it, then as each nested one does, down to
// its own. Up to capacity of them; their count, or -1.
int namespace_pids(const char* status_path, pid_t* pids, int capacity) {
    const int fd = open(status_path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return -1;
    char text[4096];
    size_t length = 0;
    ssize_t size;
    while (length < sizeof text - 1 && (size = read(fd, text + length, sizeof text - 1 - length)) > 0) {
        length += static_cast<size_t>(size);
    }
    close(fd);
    text[length] = '\0';
    const char* line = strstr(text, "\nNSpid:");
    if (line == nullptr) return -1;
    int count = 0;
    for (const char* at = line + 7; *at != '\n' && *at != '\0' && count < capacity;) {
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

constexpr int kDeepestNesting = 33;  // pid namespaces nest 32 deep at most

// How deep the timer's own pid namespace lies below that of this /proc (1
// when it is the same), or -1 when this /proc does not show the timer as
// itself: it may belong to an unrelated namespace, or not be mounted.
int own_depth() {
    pid_t pids[kDeepestNesting];
    const int count = namespace_pids("/proc/thread-self/status", pids, kDeepestNesting);
    if (count <= 0 || pids[count - 1] != getpid()) return -1;
    return count;
}

// A process that /proc numbers in_proc, as the timer's own namespace numbers
// it; 0 once it has gone.
pid_t own_pid(pid_t in_proc, int depth) {
    if (depth == 1) return in_proc;
    char path[64];
    put(put_number(put(path, "/proc/"), in_proc), "/status");
    pid_t pids[kDeepestNesting];
    const int count = namespace_pids(path, pids, kDeepestNesting);
    return count >= depth ? pids[depth - 1] : 0;
}

// Calls each(child) for every child of the process that /proc numbers
// in_proc, in /proc's numbers, whichever of its threads started it.
template <typename Each>
void for_each_child(pid_t in_proc, Each each) {
    char path[96];
    char* task_end = put(put_number(put(path, "/proc/"), in_proc), "/task/");
    const int tasks = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks == -1) return;
    alignas(dirent64) char entries[1024];
    ssize_t size;
    while ((size = getdents64(tasks, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < size;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            put(put(put(task_end, entry->d_name), "/"), "children");
            for_each_number(path, each);
        }
    }
    close(tasks);
}

bool starts_the_run(const RunChildren& children, pid_t child) {
    bool listed = false;
    for (int i = 0; i < children.count; ++i) {
        if (children.listed[i] == child) listed = true;
    }
    return listed == children.listed_are_the_run;
}

}  // namespace

void add_passed_on(sigset_t& set) {
    for (const int signal_number : kPassedOn) sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        sigaddset(&set, signal_number);
    }
}

bool to_pass_on(const siginfo_t& info, const RunChildren& children, Run& run) {
    const bool from_a_process =
        info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
    if (!from_a_process) {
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
    if (!run.listed) list_run(children, run);
    for (int i = 0; i < run.count; ++i) {
        if (run.pids[i] == info.si_pid) return false;
    }
    return true;
}

void list_run(const RunChildren& children, Run& run) {
    run.listed = true;
    run.count = 0;
    const int depth = own_depth();
    if (depth == -1) return;
    // The run's processes as /proc numbers them, in the order of run.pids,
    // each looked at for children of its own in turn.
    pid_t in_proc[kMostInRun];
    const auto add = [&](pid_t child, pid_t own) {
        if (own > 0 && run.count < kMostInRun) {
            in_proc[run.count] = child;
            run.pids[run.count++] = own;
        }
    };
    for_each_number("/proc/thread-self/children", [&](pid_t child) {
        const pid_t own = own_pid(child, depth);
        if (starts_the_run(children, own)) add(child, own);
    });
    for (int next = 0; next < run.count; ++next) {
        for_each_child(in_proc[next], [&](pid_t child) { add(child, own_pid(child, depth)); });
    }
}

int list_children(pid_t* children, int capacity) {
    // A timer with no child at all, as it mostly starts, needs no /proc.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1) return 0;
    const int depth = own_depth();
    if (depth == -1) return -1;
    int count = 0;
    const bool read = for_each_number("/proc/thread-self/children", [&](pid_t child) {
        const pid_t own = own_pid(child, depth);
        if (own > 0 && count < capacity) children[count++] = own;
    });
    return read ? count : -1;
}

void end_by(int signal_number) {
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}
