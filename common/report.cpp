#include "report.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

constexpr long kTicksPerSecond = 100;  // fixed tick rate for the averages, not asked of the system
constexpr long kMicrosPerSecond = 1000000;
constexpr long kMicrosPerHundredth = 10000;
constexpr std::string_view kUsageLine = "usage: time [-lp] command.\n";

// A counter of the resource-usage record.
using Counter = long rusage::*;

// One row of the resource-usage list: its label, the counter it shows, and
// whether the counter is an integral over time that is shown per tick.
struct UsageRow {
    const char* label;
    Counter counter;
    bool per_tick;
};

constexpr UsageRow kUsageRows[] = {
    {"maximum resident set size", &rusage::ru_maxrss, false},
    {"average shared memory size", &rusage::ru_ixrss, true},
    {"average unshared data size", &rusage::ru_idrss, true},
    {"average unshared stack size", &rusage::ru_isrss, true},
    {"page reclaims", &rusage::ru_minflt, false},
    {"page faults", &rusage::ru_majflt, false},
    {"swaps", &rusage::ru_nswap, false},
    {"block input operations", &rusage::ru_inblock, false},
    {"block output operations", &rusage::ru_oublock, false},
    {"messages sent", &rusage::ru_msgsnd, false},
    {"messages received", &rusage::ru_msgrcv, false},
    {"signals received", &rusage::ru_nsignals, false},
    {"voluntary context switches", &rusage::ru_nvcsw, false},
    {"involuntary context switches", &rusage::ru_nivcsw, false},
};

// The formats of real, user and sys: one line with the label after each figure,
// or one line each with the label first.
constexpr const char* kLabelLast[] = {"%9ld.%02ld real ", "%9ld.%02ld user ", "%9ld.%02ld sys\n"};
constexpr const char* kLabelFirst[] = {"real %9ld.%02ld\n", "user %9ld.%02ld\n", "sys  %9ld.%02ld\n"};

// Processor time in ticks, the microseconds scaled before they are divided so
// that their sum still counts when neither time alone reaches a tick.
long ticks_of(const rusage& usage) {
    return kTicksPerSecond * (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           kTicksPerSecond * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / kMicrosPerSecond;
}

}  // namespace

int parse_options(int argc, char* argv[], Options& options) {
    // getopt and the usage line may write to a standard error whose reader has
    // gone; that must end in status 1, not in death by SIGPIPE. The inherited
    // disposition is put back afterwards, so the command starts with it.
    struct sigaction ignore = {};
    struct sigaction inherited = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &inherited);
    int letter;
    while ((letter = getopt(argc, argv, "lp")) != -1) {
        switch (letter) {
        case 'l':
            options.list_usage = true;
            break;
        case 'p':
            options.label_first = true;
            break;
        default:
            print_usage_and_exit();
        }
    }
    sigaction(SIGPIPE, &inherited, nullptr);
    return optind;
}

void print_usage_and_exit() {
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kUsageLine.data(), kUsageLine.size());
    exit(1);
}

timeval read_clock() {
    // The wall clock jumps when the time is set or a virtual machine resumes;
    // the monotonic clock runs at its rate and never steps.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return {now.tv_sec, now.tv_nsec / 1000};
}

timeval elapsed_between(const timeval& before, const timeval& after) {
    timeval elapsed{after.tv_sec - before.tv_sec, after.tv_usec - before.tv_usec};
    if (elapsed.tv_usec < 0) {
        elapsed.tv_sec -= 1;
        elapsed.tv_usec += kMicrosPerSecond;
    }
    return elapsed;
}

void print_report(const Options& options, const Measurement& measurement) {
    const timeval* times[] = {&measurement.elapsed, &measurement.usage.ru_utime, &measurement.usage.ru_stime};
    const char* const* formats = options.label_first ? kLabelFirst : kLabelLast;
    for (int i = 0; i < 3; ++i) {
        fprintf(stderr, formats[i], static_cast<long>(times[i]->tv_sec),
                static_cast<long>(times[i]->tv_usec / kMicrosPerHundredth));
    }
    if (!options.list_usage) {
        return;
    }
    const long ticks = ticks_of(measurement.usage);
    for (const UsageRow& row : kUsageRows) {
        long value = measurement.usage.*row.counter;
        if (row.per_tick) {
            value = ticks == 0 ? 0 : value / ticks;
        }
        fprintf(stderr, "%10ld  %s\n", value, row.label);
    }
}

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }
