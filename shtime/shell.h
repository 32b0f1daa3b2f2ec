// The runner of the shell-command timer: joins the operands into one shell
// command line, runs it through system and measures its real time only.
#pragma once

#include "report.h"

// Joins the null-terminated operands, each followed by one blank, runs the text
// with /bin/sh -c through system and returns its real time with a zero usage
// record. A joined text longer than the shell can be handed ends the process
// with a message and status 1 before anything runs.
Measurement run_shell(char* const operands[]);
