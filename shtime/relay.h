// shtime's relay: passes each signal sent to shtime on to every process of
// its line (the shell and its descendants, and the line's orphans and
// theirs), and keeps the processes that a stop went to, which shtime waits
// for once the shell has ended.
#pragma once

#include <poll.h>
#include <signal.h>

#include "run.h"

// Passes a signal that shtime took on to the line as this batch of signals
// finds it, once: interrupt and quit, which system ignores, go to no one,
// nor does one that the line sent, or one from the kernel to the whole
// foreground group, nor, once the shell has ended, a window change. A
// stopped process is continued after a signal that asks it to end; each
// process that got a stop it cannot ignore is kept to be waited for. One
// that comes while the shell runs but the line shows no process (the shell
// is not there yet, or has gone before system returned) is held back for
// pass_on_the_held_back; where /proc cannot show the timer, shtime ends by it.
void pass_on(const siginfo_t& info, bool shell_ended);

// Whether any signal is held back, and passes each on again.
bool any_held_back();
void pass_on_the_held_back(bool shell_ended);

// Ends a batch: the line is listed afresh for the next, and the descriptors
// held for this one alone are closed.
void end_batch();

// Appends an entry for each waited process held by a pid descriptor.
void poll_the_waited(Growing<pollfd>& polled);

// Marks the waited processes that have ended, by the entries of the poll
// that poll_the_waited added to, or by looking at those known by their pid
// alone (by_pid then tells whether any is left); true while any has not.
bool any_waited_left(const Growing<pollfd>& polled, bool& by_pid);

// Whether any process got a stop and was waited for.
bool waited_for_any();

// Raises the timer's soft limit of open files to its hard one, once its
// descriptors have reached it; false when it cannot be raised. The line
// inherits the limit the timer has when the shell starts.
bool more_descriptors();
