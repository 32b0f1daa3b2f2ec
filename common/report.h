// The command line and the report that both timers share: the option scan,
// the usage line, the clock and the elapsed-time helper, and the report
// writer. Nothing here runs a command; the runners fill a Measurement and hand
// it over.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

// The two flags the option scan sets; both false until the scan sees them.
struct Options {
    bool list_usage = false;   // -l: add the fourteen-row resource-usage list
    bool label_first = false;  // -p: the three times one per line, label first
};

// What a runner hands to the report.
struct Measurement {
    timeval elapsed{};  // real (wall-clock) time of the run
    rusage usage{};     // the command's processor times and counters; all zero when unknown
};

// Scans the options with getopt("lp"), filling options, and returns the index of
// the first operand in argv as getopt left it. An invalid option ends the process
// with getopt's diagnostic, the usage line and status 1.
int parse_options(int argc, char* argv[], Options& options);

// Writes the usage line to standard error in one write and exits with status 1.
[[noreturn]] void print_usage_and_exit();

// Reads a clock that never steps (CLOCK_MONOTONIC), in seconds and microseconds:
// only the difference of two readings means anything.
timeval read_clock();

// The time from before to after, with the microseconds brought into [0, 1000000).
timeval elapsed_between(const timeval& before, const timeval& after);

// Writes the three times and, with list_usage, the resource-usage list to
// standard error, one write per piece. Write failures are not reported.
void print_report(const Options& options, const Measurement& measurement);

// Sets SIGPIPE to ignore, so that a standard error whose reader has gone costs
// the report but never kills the timer. Call only where no command can inherit it.
void ignore_broken_pipe();
