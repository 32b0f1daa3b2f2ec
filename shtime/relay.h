// shtime's relay: the handlers that pass the signals sent to shtime on to
// every process of its shell line while the line runs, and the wait, once
// the shell has ended, for the processes that a stop went to.
#pragma once

#include <signal.h>

// Installs the handlers on every signal that the timers pass on and that the
// timer was given at its default and not blocked; one given ignored stays
// ignored. While the shell runs, system ignores interrupt and quit; a handler
// that does nothing keeps them from ending the timer once system puts back
// the dispositions it was given. Returns the mask the timer was given; the
// handled signals are blocked meanwhile, so that none is taken while its
// handler goes in.
sigset_t relay_signals();

// The signals whose handler relays them: a thread that must not take them
// hands them on to the one that does.
const sigset_t& relayed_signals();

// Tells the relay that system has returned with the shell's status: from
// then on a stop goes to the processes waited for alone, and nothing is read
// from /proc. A shell that a stop ended (one sent to shtime's whole process
// group, say, which the shell may die of before shtime looks) leaves the rest
// of the line in shtime's group to be waited for, as if shtime had passed
// that stop on.
void shell_returned(int status);

// Waits until every process that got a stop has ended; a further stop
// meanwhile goes to them too.
void wait_for_the_stopped();
