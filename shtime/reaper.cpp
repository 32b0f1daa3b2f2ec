#include "reaper.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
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

// The line's thread, and what it runs.
pthread_t line_thread_id;
sigset_t line_thread_mask;
void (*line_thread_run)() = nullptr;

// Room for system and a signal frame or two; the thread needs no more, and
// its stack is part of the timer's own size.
constexpr size_t kLineThreadStack = 256 * 1024;

void* line_thread(void*) {
    set_mask(SIG_SETMASK, &line_thread_mask, nullptr);
    line_thread_run();
    // From here on every signal waits for the first thread.
    sigset_t all;
    sigemptyset(&all);
    add_passed_on(all);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGQUIT);
    sigaddset(&all, SIGCHLD);
    set_mask(SIG_BLOCK, &all, nullptr);
    line_ended();
    return nullptr;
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

bool start_line_thread(const sigset_t& given_mask, void (*run_line)()) {
    line_thread_mask = given_mask;
    line_thread_run = run_line;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kLineThreadStack);
    const int error = pthread_create(&line_thread_id, &attributes, line_thread, nullptr);
    pthread_attr_destroy(&attributes);
    errno = error;
    return error == 0;
}

void join_line_thread() { pthread_join(line_thread_id, nullptr); }

int let_the_traced_shell_go(int stopped_status) {
    // The thread's only child is the shell.
    static Growing<pid_t> children;
    if (!list_thread_children(static_cast<pid_t>(syscall(SYS_gettid)), children) || children.count != 1) {
        return stopped_status;
    }
    const pid_t traced = children.items[0];
    int status = stopped_status;
    while (WIFSTOPPED(status)) {
        // The trap of the exec that follows PTRACE_TRACEME is the tracing's
        // own; any other signal goes on to it.
        const int signal_number = WSTOPSIG(status);
        if (ptrace(PTRACE_DETACH, traced, nullptr, signal_number == SIGTRAP ? 0 : signal_number) != 0) {
            return stopped_status;
        }
        while (waitpid(traced, &status, __WNOTHREAD) == -1) {
            if (errno != EINTR) return stopped_status;
        }
    }
    return status;
}
