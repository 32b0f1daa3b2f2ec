// The runner of the direct timer: starts the command as its own child with no
// shell in between, waits for exactly that child and measures it.
#pragma once

#include "report.h"

// What run_direct hands back to the entry routine.
struct DirectRun {
    int status = 0;           // the command's wait status, decoded with the W* macros
    Measurement measurement;  // real time of the run and the command's resource usage
};

// Runs the program operands[0], found on PATH, with the null-terminated argument
// vector operands, and returns once it has ended. A command that cannot be
// started ends as a child that exits 127 (not found) or 126. Meanwhile every
// signal that would end the timer alone, sent to the timer by a process, is
// passed on to the command; the terminal's keys reach the command directly.
// Exits the timer with status 1 when no child can be created or waiting for it
// fails.
DirectRun run_direct(char* const operands[]);
