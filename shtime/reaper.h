// shtime's reaper: the line runs in a thread of its own, whose only child is
// the shell, so that the first thread can be the init of the line: a child
// subreaper (or a pid namespace's first process) whose own children are the
// line's orphans alone, reaped the moment they end, never the shell, whose
// status is system's.
#pragma once

#include <signal.h>

#include "run.h"

// Notes the children the timer was given with its process, which are not the
// line's; called before anything else runs.
void note_inherited_children();

// Which of the timer's children start its line: all but those it was given.
RunChildren line_children();

// Makes the timer the reaper of the line's orphans, a child subreaper, where
// the kernel allows it (Linux 3.4 on) and the timer was given no children:
// their orphans would come to it too, and could not be told from the line's.
// The first process of a pid namespace is their reaper already.
void adopt_orphans();

// Undoes adopt_orphans, once the line has ended.
void stop_adopting();

// Reaps every child of the first thread that has ended: orphans of the line,
// and children the timer was given, whose ends are dropped.
void reap_orphans();

// Starts the line's thread: it takes the mask the timer was given, runs
// run_line, then takes no signal any more and tells the relay that the line
// has ended. False, with errno set, when no thread could be had.
bool start_line_thread(const sigset_t& given_mask, void (*run_line)());

// Waits for the line's thread to end, once the relay has heard from it.
void join_line_thread();

// In the line's thread: lets a shell that stopped for the timer as its tracer
// (it made itself traced, PTRACE_TRACEME) go on untraced, and waits for its
// end; returns its wait status, or stopped_status where the shell cannot be
// found.
int let_the_traced_shell_go(int stopped_status);
