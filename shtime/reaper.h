// shtime's reaper: the first thread as the init of the line. The line runs
// in a thread of its own, whose only child is the shell; the first thread is
// a child subreaper (or a pid namespace's first process), so that its own
// children are the line's orphans alone, reaped the moment they end, never
// the shell, whose status is system's. It takes every signal sent to shtime,
// those the line's thread took handed on to it, in a loop with no ticks, and
// has the relay pass each on.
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

// Installs the handler on every signal that the timers pass on, and on
// interrupt and quit, that the timer was given at its default and not
// blocked; one given ignored stays ignored. The handler only hands a signal
// that the line's thread took on to the loop, as it came; the first thread
// takes none but in the loop. Returns the mask the timer was given in
// given_mask; false, with errno set, when the loop's descriptors could not
// be had, even with the limit of open files raised for a moment.
bool open_signals(sigset_t& given_mask);

// In the line's thread, before it takes any signal: the C library puts a
// handler of its own on one of its two signals once a second thread exists;
// those that had the relay's handler get it back, so that they are passed
// on as before.
void take_back_the_librarys_signals();

// In the line's thread, once the line has ended and the thread takes no
// signal any more: tells the loop.
void line_ended();

// The loop, until the line's thread has said that the line has ended and
// every process that got a stop from shtime has ended too: a further stop
// meanwhile goes to them as well. A stop that shtime never got (one the
// shell died of, sent to it alone) holds nothing back. Returns whether any
// process was waited for after the shell's end.
bool run_until_the_end();
