#include "shell.h"

#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reaper.h"
#include "relay.h"
#include "signals.h"

namespace {

// Linux hands a program no single argument of more than 32 pages, 131,072
// bytes counting its terminating NUL; system would fail on a longer command
// line with no word of why.
constexpr size_t kMaxCommandLine = 131072 - 1;
constexpr int kShellNotRun = 127;  // the status system gives when the shell could not be run

// The joined command line; allocated once to its exact size and kept for the
// life of the process.
char* command_line = nullptr;

// Joins the operands in order, each followed by one blank, unquoted, so that
// the shell reads them as shell syntax.
void join_operands(char* const operands[]) {
    size_t length = 0;
    for (char* const* operand = operands; *operand != nullptr; ++operand) {
        length += strlen(*operand) + 1;
    }
    if (length > kMaxCommandLine) {
        ignore_broken_pipe();
        fprintf(stderr, "shtime: command line too long: %zu bytes joined, the shell takes at most %zu\n",
                length, kMaxCommandLine);
        exit(1);
    }
    command_line = static_cast<char*>(malloc(length + 1));
    if (command_line == nullptr) {
        perror("shtime");
        exit(1);
    }
    char* end = command_line;
    for (char* const* operand = operands; *operand != nullptr; ++operand) {
        const size_t size = strlen(*operand);
        memcpy(end, *operand, size);
        end += size;
        *end++ = ' ';
    }
    *end = '\0';
}

// In the line's thread: lets a shell that stopped for the timer as its
// tracer (it made itself traced, PTRACE_TRACEME) go on untraced, and waits
// for its end; returns its wait status, or stopped_status where the shell
// cannot be found.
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

// What system returned, with errno as it left it, and the clock around it.
struct LineResult {
    int status;
    int error;
    timeval before;
    timeval after;
};
LineResult line_result;

// Runs the line through system, in the line's thread. system writes nothing
// when the shell never started: some C library releases report that as a
// shell that exited 127, telling the two apart only by errno, which system
// leaves alone when the shell ran; others return -1, with the error of the
// process that could not be created. A -1 with ECHILD is a shell that ran,
// but was reaped unseen, since the timer was given child exits ignored.
void run_line() {
    line_result.before = read_clock();
    errno = 0;
    const int status = system(command_line);
    line_result.error = errno;
    line_result.status = status;
    // A shell that made the timer its tracer stops for it, and system takes
    // that stop for its end.
    if (status != -1 && WIFSTOPPED(status)) let_the_traced_shell_go(status);
    line_result.after = read_clock();
}

// A shell that never started is no run: the system's reason is named.
bool not_run(const LineResult& result) {
    return (result.status == -1 && result.error != ECHILD) ||
           (WIFEXITED(result.status) && WEXITSTATUS(result.status) == kShellNotRun && result.error != 0);
}

// The line's thread, and the mask it takes: the one the timer was given,
// which system hands the shell.
pthread_t line_thread_id;
sigset_t line_thread_mask;

// Room for system and a signal frame or two; the thread needs no more, and
// its stack is part of the timer's own size.
constexpr size_t kLineThreadStack = 256 * 1024;

void* line_thread(void*) {
    // The thread starts with the first thread's mask, which holds every
    // relayed signal back until then.
    take_back_the_librarys_signals();
    set_mask(SIG_SETMASK, &line_thread_mask, nullptr);
    run_line();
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

// Starts the line's thread: it takes the mask the timer was given, runs the
// line, then takes no signal any more and tells the loop that the line has
// ended. False, with errno set, when no thread could be had.
bool start_line_thread(const sigset_t& given_mask) {
    line_thread_mask = given_mask;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kLineThreadStack);
    const int error = pthread_create(&line_thread_id, &attributes, line_thread, nullptr);
    pthread_attr_destroy(&attributes);
    errno = error;
    return error == 0;
}

void join_line_thread() { pthread_join(line_thread_id, nullptr); }

}  // namespace

ShellRun run_shell(char* const operands[]) {
    join_operands(operands);
    ShellRun run;
    note_inherited_children();
    sigset_t given_mask;
    bool started = open_signals(given_mask);
    if (started) {
        adopt_orphans();
        started = start_line_thread(given_mask);
    }
    if (!started) {
        const int error = errno;
        stop_adopting();
        ignore_broken_pipe();
        errno = error;
        perror("shtime: cannot start /bin/sh");
        run.exit_status = 1;
        return run;
    }
    // The clock is read around system alone, in the line's thread, and once
    // more after the wait for the processes that got a stop.
    const bool waited = run_until_the_end();
    join_line_thread();
    const timeval after = waited ? read_clock() : line_result.after;
    stop_adopting();
    reap_orphans();
    // The shell has ended; a standard error whose reader has gone must not
    // kill the timer as it reports.
    ignore_broken_pipe();
    if (not_run(line_result)) {
        errno = line_result.error;
        perror("shtime: cannot start /bin/sh");
        run.exit_status = 1;
    }
    run.measurement.elapsed = elapsed_between(line_result.before, after);
    return run;
}
