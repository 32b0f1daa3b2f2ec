// Test helper that starts a program in a process group of its own, feeds its
// standard input, captures its standard output and error and its exit status.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Where the program's standard error goes.
enum class ErrorSink {
    kPipe,        // a pipe the helper reads
    kFile,        // a regular file opened for writing only, read back afterwards
    kPackets,     // a sequenced-packet socket: every write arrives as one packet
    kClosed,      // descriptor 2 closed
    kBrokenPipe,  // a pipe whose reading end is already closed
};

// A system call that fails in the program, whatever it asks.
struct FailingCall {
    long number = -1;  // the x86-64 system call number; -1 for none
    int error = 0;     // the errno it fails with
};

// How to start the program.
struct Launch {
    std::vector<std::string> argv;     // argv[0] is the path that is executed
    std::vector<std::string> set_env;  // "NAME=value" entries that add to or replace the environment
    std::string input;                 // written to standard input, then closed
    std::vector<int> ignored_signals;  // set to ignore in the child before exec
    std::vector<int> blocked_signals;  // blocked in the child before exec
    std::vector<int> pending_signals;  // raised in the child once blocked, so they are pending at exec
    unsigned alarm_seconds = 0;        // an alarm the program inherits, due after this; 0 for none
    uid_t user = 0;    // the user (and group of the same number) to run as, as root only; 0 to stay
    std::string cwd;   // working folder, when not empty
    std::string root;  // the root folder (chroot, as root only), when not empty
    ErrorSink error_sink = ErrorSink::kPipe;
    std::vector<FailingCall>
        failing_calls;    // made to fail by a seccomp filter, for paths no test could reach otherwise
    rlimit open_files{};  // the limit of open files it starts with, when rlim_cur is not 0
    int supplementary_groups = 0;  // as root only: that many supplementary groups, from 100000 up
    rlim_t core_size = 0;          // the largest core file it may dump (soft and hard limit)
    rlim_t processes = 0;  // the most processes its user may have (soft and hard limit); 0 for no change
};

// What the program did.
struct Outcome {
    int status = -1;                   // raw wait status
    rusage usage{};                    // what the wait reports of the program and the children it waited for
    std::string out;                   // everything written to standard output
    std::string err;                   // everything written to standard error
    std::vector<std::string> packets;  // with ErrorSink::kPackets, each write on its own
};

// A program that is running, handed to a callback while it runs.
struct Running {
    pid_t pid;  // also the process group
    // Reads standard output until it contains text; false if it ended first.
    std::function<bool(std::string_view text)> wait_for_output;
    const Outcome* so_far;  // what has been read of its output so far
};

// Runs the program to its end. The child starts with every signal at its
// default disposition (then the ignored ones ignored) and nothing blocked (then
// the blocked ones blocked), so that a test run from a background job behaves
// as one from a terminal. A program that stops reading its standard input
// costs the test its input, never the test program its life.
Outcome run(const Launch& launch, const std::function<void(Running&)>& while_running = {});

// True once the signal can no longer end the process at its default: it
// ignores, blocks or catches it, or waits for signals in sigtimedwait. False
// if not within seconds (looked at once at least). Looks again after each
// pause, every millisecond unless told otherwise (0: at once).
bool wait_until_guarded(pid_t pid, int signal, double seconds,
                        std::chrono::microseconds pause = std::chrono::milliseconds(1));

// The children of a process, started by any of its threads, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid);

// The process's command name (what exec set), or "" once it has gone.
std::string command_name(pid_t pid);

// The whole of a file of /proc, or what could be read of it before its
// process went ("" when it had gone before); never throws.
std::string read_proc_file(const std::string& path);

// The process's state letter ('R', 'S', 'T' for stopped, ...), or 0 once it has gone.
char process_state(pid_t pid);

// The processor time, user and system, that the process itself has used so
// far (its threads', not its children's), in seconds; 0 once it has gone.
double processor_seconds_of(pid_t pid);

// How many descriptors the process has open.
size_t open_descriptors(pid_t pid);

// Sends the signal to the process as fast as it can until the process has
// ended (or cannot be signalled).
void flood(pid_t pid, int signal);

// The exit status of a normally ended process, or -1 - signal number.
int exit_code(int status);
