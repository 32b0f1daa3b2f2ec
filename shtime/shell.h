// The runner of the shell-command timer: joins the operands into one shell
// command line, runs it through system and measures its real time only.
#pragma once

#include "report.h"

// What run_shell hands back to the entry routine.
struct ShellRun {
    int exit_status = 0;      // 0 once the shell ran, whatever it did; 1 when it could not start
    Measurement measurement;  // real time of the run; a zero usage record
};

// Joins the null-terminated operands, each followed by one blank, runs the text
// with /bin/sh -c through system and returns its real time. Interrupt and quit
// cannot end the timer from then on; the shell starts with the dispositions the
// timer was given. A shell that cannot be started is named in a message on
// standard error. A joined text longer than the shell can be handed ends the
// process with a message and status 1 before anything runs.
ShellRun run_shell(char* const operands[]);
