// What both timers do with the signals sent to them while their command runs:
// which signals are passed on, which senders they are not passed back to, and
// how a timer ends by a signal that it could not pass on. The processes of a
// run are found by the run module. Everything here is async-signal-safe,
// since shtime's handler calls some of it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "run.h"

// Adds to set every signal that the timers pass on: those whose default would
// end the timer alone (faults that a process sends among them), the real-time
// signals, the two that the C library keeps for itself (a process may still
// send them), and the window change.
void add_passed_on(sigset_t& set);

// sigaddset, sigdelset and sigismember for any signal, also the two that the
// C library keeps for itself and refuses to name.
void add_signal(sigset_t& set, int signal_number);
void remove_signal(sigset_t& set, int signal_number);
bool has_signal(const sigset_t& set, int signal_number);

// sigprocmask for any signal: the C library's leaves out its own two.
int set_mask(int how, const sigset_t* set, sigset_t* old);

// Whether the signal's disposition is to be ignored, read from the kernel for
// any signal, also the C library's own two.
bool is_ignored(int signal_number);

// Installs the disposition that action gives one signal (installed with
// sigaction) on another, also one of the C library's own two, which its
// sigaction refuses. Returns whether the kernel took it.
bool copy_disposition(int from, int to);

// Whether the signal is a stop: one whose default would end a process, as
// every signal passed on but the window change is.
bool is_stop(int signal_number);

// Whether the signal is one that asks a process to end (hang-up, interrupt,
// quit, terminate): a stopped process is continued after it, as a service
// manager continues one after its stop signal, so that it can act on it. A
// job stopped on purpose stays stopped through any other signal.
bool is_termination(int signal_number);

// Whether a signal, as the timer took it, is the timer's own fault: a fault
// signal that no other process sent. It ends the timer as it would have.
bool is_own_fault(const siginfo_t& info);

// Whether the signal, as the timer took it, is for the run to get from the
// timer. Signals from the kernel that went to the whole foreground group (the
// terminal's interrupt, quit, window change and hang-up) are the command's
// already, and so is one that a process of the run sent. Whether the sender
// is in the run is found by walking up from it; run is filled only where
// that cannot tell, and is used as it is once listed.
bool to_pass_on(const siginfo_t& info, const RunChildren& children, Run& run);

// Whether the signal, as the timer took it, came with a value: every code a
// process gives below SI_USER but tgkill's carries one.
bool carries_value(const siginfo_t& info);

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
