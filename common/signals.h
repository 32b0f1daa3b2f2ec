// What both timers do with the signals sent to them while their command runs:
// which signals are passed on, which senders they are not passed back to, how
// the run's processes are found in /proc, and how a timer ends by a signal
// that it could not pass on. Everything here is async-signal-safe, since
// shtime calls it from its signal handlers.
#pragma once

#include <signal.h>
#include <sys/types.h>

// The most processes of one run that are looked at; a larger run is listed in part.
constexpr int kMostInRun = 1024;

// Which of the timer's children start its run: those listed, or all but those.
struct RunChildren {
    const pid_t* listed = nullptr;
    int count = 0;
    bool listed_are_the_run = true;
};

// The processes of a run (the children that start it and all their
// descendants), as pids of the timer's own pid namespace. Empty where /proc
// cannot show the timer's children.
struct Run {
    bool listed = false;  // whether list_run has filled it
    int count = 0;
    pid_t pids[kMostInRun];
};

// Adds to set every signal that the timers pass on: those whose default would
// end the timer alone, the real-time signals, and the window change.
void add_passed_on(sigset_t& set);

// Whether the signal, as the timer took it, is for the run to get from the
// timer. Signals from the kernel that went to the whole foreground group (the
// terminal's interrupt, quit, window change and hang-up) are the command's
// already, and so is one that a process of the run sent. Fills run when the
// decision needs it.
bool to_pass_on(const siginfo_t& info, const RunChildren& children, Run& run);

// Fills run with the processes of the run, read from /proc.
void list_run(const RunChildren& children, Run& run);

// Up to capacity children of the timer as /proc shows them now, as pids of its
// own namespace; their count, or -1 where /proc cannot show them.
int list_children(pid_t* children, int capacity);

// Ends the timer by the signal, as if it had never been held back. The first
// process of a pid namespace is immune to its own default signals, so it then
// exits with the status a shell gives such a death.
[[noreturn]] void end_by(int signal_number);
