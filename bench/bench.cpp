// Benchmark of the timers' own cost: the wall-clock time per run of a trivial
// static command started directly, by a minimal launcher, by time, and of a
// trivial shell command run by /bin/sh directly and by shtime, all interleaved
// round by round so that a change in the machine's load hits every variant
// alike, beside a bare program that calls system directly and in a second
// thread, as shtime does (the floor of shtime's cost); then the maximum resident set size that time -l
// reports for the trivial command beside the one the minimal launcher sees.
//
// Given the programs of another build (an earlier commit's, say), it runs
// them in the same rounds and sets this build's against them.
//
//   bench [rounds [other-time other-shtime]]     (rounds: default 3000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr double kCostTarget = 0.03;    // time may cost this much more per run than the launcher
constexpr double kMemoryTarget = 0.05;  // and report this much more resident memory
constexpr int kMemoryTrials = 10;       // fresh copies of the programs, each measured anew
constexpr int kMemoryRuns = 21;         // runs of each program in a trial

struct Variant {
    const char* name;
    std::vector<const char*> argv;
    std::vector<double> micros;
};

double now_micros() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Runs argv with standard input and output on /dev/null and standard error on
// the given descriptor (or /dev/null when -1); returns the wall-clock time of the
// whole run in microseconds, or a negative figure when it did not exit 0.
double run_once(const std::vector<const char*>& argv, int error_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (error_fd == -1) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
    }
    std::vector<char*> args;
    for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
    args.push_back(nullptr);

    const double start = now_micros();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double elapsed = now_micros() - start;
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// Standard error of one run, read back from a temporary file.
std::string error_output(const std::vector<const char*>& argv) {
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr || run_once(argv, fileno(capture)) < 0) {
        if (capture != nullptr) std::fclose(capture);
        return "";
    }
    std::rewind(capture);
    std::string text;
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

// Drops the file's pages from the page cache, so that the next runs read it
// back the way exec does. How a file came into the cache shapes what a run of
// it maps: after a plain sequential read (a copy, an install) the kernel may
// hold it in large folios and map all of a program's text on its first faults,
// which raises both its resident size and its cost per run. Every program
// measured starts from the same state.
void drop_from_page_cache(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd == -1) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The maximum resident set size in time -l's report: the number on the line
// that follows the times.
double reported_maxrss(const std::string& report) {
    const std::string::size_type row = report.find('\n');
    return row == std::string::npos ? -1 : std::strtod(report.c_str() + row + 1, nullptr);
}

const char* verdict(double over, double target) { return over <= target ? "within target" : "OVER TARGET"; }

// Copies the program into the folder, byte for byte and executable, and
// drops the copy from the page cache; its path, or "" when it failed.
std::string fresh_copy(const char* program, const std::string& folder, const char* name) {
    const std::string copy = folder + "/" + name;
    const int in = open(program, O_RDONLY);
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    bool copied = in != -1 && out != -1;
    char buffer[65536];
    for (ssize_t n; copied && (n = read(in, buffer, sizeof buffer)) != 0;) {
        copied = n > 0 && write(out, buffer, static_cast<size_t>(n)) == n;
    }
    if (in != -1) close(in);
    if (out != -1 && (fsync(out) != 0 || close(out) != 0)) copied = false;
    if (!copied) return "";
    drop_from_page_cache(copy.c_str());
    return copy;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
    if (rounds < 1 || (argc != 2 && argc != 4 && argc != 1)) {
        std::fprintf(stderr, "usage: bench [rounds [other-time other-shtime]]\n");
        return 2;
    }
    std::vector<Variant> variants = {
        {"trivial command, run directly", {TRIVIAL_PATH}, {}},
        {"baseline launcher + trivial", {BASELINE_PATH, TRIVIAL_PATH}, {}},
        {"time + trivial", {TIME_PATH, TRIVIAL_PATH}, {}},
        {"/bin/sh -c true", {"/bin/sh", "-c", "true"}, {}},
        {"shtime true", {SHTIME_PATH, "true"}, {}},
        {"system(\"true\") directly", {SYSTEM_PATH, "direct", "true"}, {}},
        {"system(\"true\") in a thread", {SYSTEM_PATH, "thread", "true"}, {}},
    };
    enum { kDirect, kBaseline, kTime, kShell, kShtime, kSystem, kSystemThread, kOtherTime, kOtherShtime };
    const bool compared = argc == 4;
    if (compared) {
        variants.push_back({"other build's time + trivial", {argv[2], TRIVIAL_PATH}, {}});
        variants.push_back({"other build's shtime true", {argv[3], "true"}, {}});
        drop_from_page_cache(argv[2]);
        drop_from_page_cache(argv[3]);
    }

    // Warm the caches, then run the variants round by round, each round in an
    // order of its own: a run is slower or faster for what ran just before it,
    // and a fixed order would hand that to one variant alone.
    for (const char* path : {TRIVIAL_PATH, BASELINE_PATH, TIME_PATH, SHTIME_PATH, SYSTEM_PATH}) {
        drop_from_page_cache(path);
    }
    for (Variant& variant : variants) {
        for (int i = 0; i < 20; ++i) run_once(variant.argv);
    }
    std::vector<size_t> order(variants.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffler(20261222);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const size_t index : order) {
            Variant& variant = variants[index];
            const double micros = run_once(variant.argv);
            if (micros < 0) {
                std::fprintf(stderr, "bench: %s failed\n", variant.name);
                return 1;
            }
            variant.micros.push_back(micros);
        }
    }

    std::printf("Per-run wall-clock time, median of %d interleaved runs each:\n", rounds);
    std::vector<double> medians;
    for (const Variant& variant : variants) {
        medians.push_back(median(variant.micros));
        std::printf("  %-32s %9.1f us\n", variant.name, medians.back());
    }
    // The cost of time against the launcher, paired round by round, so that a
    // slow stretch of the machine weighs on both sides of each ratio alike.
    const auto paired_cost = [&](int variant, int against) {
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            ratios.push_back(variants[variant].micros[round] / variants[against].micros[round]);
        }
        return median(ratios) - 1;
    };
    const double time_over = paired_cost(kTime, kBaseline);
    std::printf(
        "  time costs %+.1f%% per run against the baseline launcher, median of the rounds' ratios"
        " (target at most %+.0f%%): %s\n",
        100 * time_over, 100 * kCostTarget, verdict(time_over, kCostTarget));
    std::printf("  time adds %.1f us to the trivial command run directly\n",
                medians[kTime] - medians[kDirect]);
    std::printf("  shtime adds %.1f us (%+.1f%%) to /bin/sh -c true run directly\n",
                medians[kShtime] - medians[kShell], 100 * (medians[kShtime] / medians[kShell] - 1));
    std::printf(
        "  a bare program's system(\"true\") costs %+.1f%% in a thread against one called directly;"
        " shtime costs %+.1f%% against the threaded one\n",
        100 * paired_cost(kSystemThread, kSystem), 100 * paired_cost(kShtime, kSystemThread));
    if (compared) {
        std::printf("  against the other build, median of the rounds' ratios: time %+.2f%%, shtime %+.2f%%\n",
                    100 * paired_cost(kTime, kOtherTime), 100 * paired_cost(kShtime, kOtherShtime));
    }

    // The resident size that a run reports depends on how the program's file
    // sits in the page cache, which thousands of runs change unevenly. So each
    // trial measures fresh copies of time and of the launcher, dropped from
    // the cache alike and run in turn; the verdict takes the median of the
    // trials, and the spread of the trials is shown.
    char folder[] = "/tmp/bench-timers-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("bench: mkdtemp");
        return 1;
    }
    std::vector<double> timer_trials, baseline_trials;
    for (int trial = 0; trial < kMemoryTrials; ++trial) {
        const std::string timer = fresh_copy(TIME_PATH, folder, "time");
        const std::string baseline = fresh_copy(BASELINE_PATH, folder, "baseline");
        if (timer.empty() || baseline.empty()) {
            std::fprintf(stderr, "bench: cannot copy the programs into %s\n", folder);
            return 1;
        }
        drop_from_page_cache(TRIVIAL_PATH);
        std::vector<double> timer_rss, baseline_rss;
        for (int i = 0; i < kMemoryRuns; ++i) {
            timer_rss.push_back(reported_maxrss(error_output({timer.c_str(), "-l", TRIVIAL_PATH})));
            baseline_rss.push_back(
                std::strtod(error_output({baseline.c_str(), TRIVIAL_PATH}).c_str(), nullptr));
        }
        timer_trials.push_back(median(timer_rss));
        baseline_trials.push_back(median(baseline_rss));
        unlink(timer.c_str());
        unlink(baseline.c_str());
    }
    rmdir(folder);
    const auto spread = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return std::to_string(static_cast<long>(values.front())) + " to " +
               std::to_string(static_cast<long>(values.back()));
    };
    const double timer_kb = median(timer_trials);
    const double baseline_kb = median(baseline_trials);
    const double memory_over = timer_kb / baseline_kb - 1;
    std::printf("\nMaximum resident set size of the trivial command, median of %d trials of %d runs each:\n",
                kMemoryTrials, kMemoryRuns);
    std::printf("  %-32s %9.0f KB (trials %s KB)\n", "reported by time -l", timer_kb,
                spread(timer_trials).c_str());
    std::printf("  %-32s %9.0f KB (trials %s KB)\n", "seen by the baseline launcher", baseline_kb,
                spread(baseline_trials).c_str());
    std::printf("  time -l reports %+.1f%% against the baseline (target at most %+.0f%%): %s\n",
                100 * memory_over, 100 * kMemoryTarget, verdict(memory_over, kMemoryTarget));
    return 0;
}
