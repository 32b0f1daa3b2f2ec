// shtime's reaper: keeps the line's processes shtime's while the line runs,
// as a child subreaper, so that a stop still finds them and is waited for
// when their shell has died first and left them orphaned; reaps the orphans
// that come to it, never the shell, whose status is system's; and tells
// whether the shell has ended, from the shell alone.
#pragma once

#include <signal.h>

#include "run.h"

// The signal of the reaper's ticks, on which it reaps while system waits for
// the shell with child exits blocked. Its default is to do nothing, and the
// timers do not pass it on.
constexpr int kReaperTick = SIGURG;

// What system returned, with errno as it left it.
struct SystemResult {
    int status;
    int error;
};

// Notes the children the timer was given with its process, which are not the
// line's; called before the relay's handlers go in.
void note_inherited_children();

// Which of the timer's children start its line: all but those it was given.
RunChildren line_children();

// Runs the line (run_line, which calls system) with its orphans reaped, and
// returns what it returned. As the first process of a pid namespace it runs
// the line in a second thread, whose only child is the shell, beside the
// first, which reaps every other child as it ends and hands a signal sent to
// it alone on to the second. Otherwise the timer is a child subreaper while
// the line runs (where the kernel allows it) and reaps on the ticks of a
// timer, never the shell. given_mask is the mask the timer was given.
SystemResult run_reaped(const sigset_t& given_mask, SystemResult (*run_line)());

// Whether the shell has ended, known from the shell alone: it is a zombie,
// or it was reaped, which raises the page faults of the children the timer
// has reaped by more than the orphans it reaped itself account for. Only
// async-signal-safe calls.
bool shell_has_ended();

// Lets a shell that stopped for the timer as its tracer (it made itself
// traced, PTRACE_TRACEME) go on untraced, and waits for its end; returns its
// wait status, or stopped_status where the shell cannot be found.
int let_the_traced_shell_go(int stopped_status);
