// What both timers do with the signals sent to them while their command runs:
// which signals are passed on, which senders they are not passed back to, and
// how a timer ends by a signal that it could not pass on. The processes of a
// run are found by the run module. Everything here is async-signal-safe,
// since shtime calls it from its signal handlers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "run.h"

// Adds to set every signal that the timers pass on: those whose default would
// end the timer alone (faults that a process sends among them), the real-time
// signals, and the window change.
void add_passed_on(sigset_t& set);

// Whether a signal, as the timer took it, is the timer's own fault: a fault
// signal that no other process sent. It ends the timer as it would have.
bool is_own_fault(const siginfo_t& info);

// Whether the signal, as the timer took it, is for the run to get from the
// timer. Signals from the kernel that went to the whole foreground group (the
// terminal's interrupt, quit, window change and hang-up) are the command's
// already, and so is one that a process of the run sent. Fills run when the
// decision needs it.
bool to_pass_on(const siginfo_t& info, const RunChildren& children, Run& run);

// Sends the signal to the process as the timer took it: one queued with a
// value goes on with that value (sigqueue), any other as by kill. Returns
// what that call returned.
int send_as_taken(pid_t pid, const siginfo_t& info);

// Ends the timer by the signal, as if it had never been held back. The first
// process of a pid namespace is immune to its own default signals, so it then
// exits with the status a shell gives such a death. A signal whose default is
// to be ignored (a window change) would not have ended the timer: for it,
// end_by returns and the timer runs on.
void end_by(int signal_number);
