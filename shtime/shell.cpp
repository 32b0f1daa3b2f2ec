#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Linux hands a program no single argument of more than 32 pages, 131,072
// bytes counting its terminating NUL; system would fail on a longer command
// line with no word of why.
constexpr size_t kMaxCommandLine = 131072 - 1;
constexpr long kMicrosPerSecond = 1000000;

// The joined command line; allocated once to its exact size and kept for the
// life of the process.
char* command_line = nullptr;

// Joins the operands in order, each followed by one blank, unquoted, so that
// the shell reads them as shell syntax.
void join_operands(char* const operands[]) {
    size_t length = 0;
    for (char* const* operand = operands; *operand != nullptr; ++operand) {
        length += strlen(*operand) + 1;
    }
    if (length > kMaxCommandLine) {
        ignore_broken_pipe();
        fprintf(stderr, "shtime: command line too long: %zu bytes joined, the shell takes at most %zu\n",
                length, kMaxCommandLine);
        exit(1);
    }
    command_line = static_cast<char*>(malloc(length + 1));
    if (command_line == nullptr) {
        perror("shtime");
        exit(1);
    }
    char* end = command_line;
    for (char* const* operand = operands; *operand != nullptr; ++operand) {
        const size_t size = strlen(*operand);
        memcpy(end, *operand, size);
        end += size;
        *end++ = ' ';
    }
    *end = '\0';
}

}  // namespace

Measurement run_shell(char* const operands[]) {
    join_operands(operands);
    Measurement measurement;
    timeval t0{};
    timeval t1{};
    gettimeofday(&t0, nullptr);
    // system ignores interrupt and quit while the shell runs; what the shell or
    // its commands did is not this timer's to report.
    [[maybe_unused]] const int ignored = system(command_line);
    gettimeofday(&t1, nullptr);
    // The shell has ended; a standard error whose reader has gone must not kill
    // the timer as it reports.
    ignore_broken_pipe();
    // The elapsed time in microseconds, split into seconds and microseconds.
    const long total = (t1.tv_sec - t0.tv_sec) * kMicrosPerSecond + (t1.tv_usec - t0.tv_usec);
    measurement.elapsed.tv_sec = total / kMicrosPerSecond;
    measurement.elapsed.tv_usec = total % kMicrosPerSecond;
    return measurement;
}
