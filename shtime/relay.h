// shtime's relay: the first thread's loop, which takes every signal sent to
// shtime while the line runs and passes it on to each process of the line,
// reaps the line's orphans as they end, and once the shell has ended waits
// for the processes that a stop went to. It installs no handler of its own
// work: the one handler there is only hands a signal that the line's thread
// took on to the loop, as it came.
#pragma once

#include <signal.h>

// Installs the handler on every signal that the timers pass on, and on
// interrupt and quit, that the timer was given at its default and not
// blocked; one given ignored stays ignored. The first thread takes none of
// them from then on but through the loop. Returns the mask the timer was
// given in given_mask; false, with errno set, when the loop's descriptors
// could not be had, even with the limit of open files raised for a moment.
bool open_relay(sigset_t& given_mask);

// In the line's thread, once the line has ended and the thread takes no
// signal any more: tells the loop.
void line_ended();

// The loop, until the line's thread has said that the line has ended and
// every process that got a stop from shtime has ended too: a further stop
// meanwhile goes to them as well. A stop that shtime never got (one the
// shell died of, sent to it alone) holds nothing back. Returns whether any
// process was waited for after the shell's end.
bool relay_until_the_end();
