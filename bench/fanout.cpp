// Benchmark of a stop's fan-out: how long shtime takes, from a terminate
// sent to it alone to its exit, to pass the stop on to a line of many
// sleeping processes and wait for each to end, against the floor, the
// kernel's own signal to the same processes' group, reaped by a child
// subreaper. Each trial starts the processes afresh.
//
//   bench_fanout [processes [trials [other-shtime]]]   (default 10000 and 3)
//
// Each trial is made twice: with processes that are forks of a small static
// program, whose ends cost the kernel little, and with processes that have
// run a dynamically linked program (sleep), as a line's mostly are.
//
// The same program is the line: "bench_fanout spawn N [program]" starts N
// children that sleep until a signal ends them (each running the program,
// when one is named), tells its descriptor 3 that they are there, and waits
// for them, as a shell waits for its jobs; "spawn-reaper N [program]" does
// the same as a child subreaper that the terminate does not end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int spawn(int processes, bool reaper, const char* program) {
    if (reaper) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        signal(SIGTERM, SIG_IGN);
    }
    // Each child holds the write end until it has run the program: the end
    // of the pipe tells that all have.
    int ran[2];
    if (pipe2(ran, O_CLOEXEC) != 0) return 1;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = fork();
        if (child == -1) return 1;
        if (child == 0) {
            signal(SIGTERM, SIG_DFL);
            close(3);
            if (program != nullptr) {
                execl(program, program, "3600", static_cast<char*>(nullptr));
                _exit(127);
            }
            close(ran[1]);
            for (;;) pause();
        }
    }
    close(ran[1]);
    char byte;
    while (read(ran[0], &byte, 1) > 0 || errno == EINTR) {
    }
    close(ran[0]);
    if (write(3, "r", 1) != 1) return 1;
    close(3);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    return 0;
}

// Starts argv in a process group of its own with the write end of a pipe as
// descriptor 3, and waits until the line says that its processes are there;
// the pid, or -1.
pid_t start(const std::vector<std::string>& argv) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(ready[0]);
        if (ready[1] != 3) {
            dup2(ready[1], 3);
            close(ready[1]);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(ready[1]);
    char byte;
    const bool told = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return told ? pid : -1;
}

// Seconds from the terminate to the end of what was started; negative when
// it could not be measured.
double stopped(const std::vector<std::string>& argv, bool whole_group) {
    const pid_t pid = start(argv);
    if (pid == -1) return -1;
    const double before = now_seconds();
    kill(whole_group ? -pid : pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return now_seconds() - before;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    if ((argc == 3 || argc == 4) &&
        (std::strcmp(argv[1], "spawn") == 0 || std::strcmp(argv[1], "spawn-reaper") == 0)) {
        return spawn(std::atoi(argv[2]), std::strcmp(argv[1], "spawn-reaper") == 0,
                     argc == 4 ? argv[3] : nullptr);
    }
    const int processes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int trials = argc > 2 ? std::atoi(argv[2]) : 3;
    if (processes < 1 || trials < 1 || argc > 4) {
        std::fprintf(stderr, "usage: bench_fanout [processes [trials [other-shtime]]]\n");
        return 2;
    }
    const std::string self = "/proc/self/exe";
    char path[4096];
    const ssize_t length = readlink(self.c_str(), path, sizeof path - 1);
    if (length <= 0) return 1;
    path[length] = '\0';
    const std::string count = std::to_string(processes);
    struct Kind {
        const char* program;  // what each process runs; none for a bare fork
        const char* name;
    };
    constexpr Kind kKinds[] = {{nullptr, "forks of a small static program"},
                               {"/bin/sleep", "each running /bin/sleep"}};
    std::printf("A terminate to %d sleeping processes, until the last has ended, median of %d trials:\n",
                processes, trials);
    for (const Kind& kind : kKinds) {
        std::vector<std::string> reaper = {path, "spawn-reaper", count};
        std::string line = std::string(path) + " spawn " + count;
        if (kind.program != nullptr) {
            reaper.push_back(kind.program);
            line += std::string(" ") + kind.program;
        }
        std::vector<double> floor, timer, other;
        for (int trial = 0; trial < trials; ++trial) {
            floor.push_back(stopped(reaper, true));
            timer.push_back(stopped({SHTIME_PATH, line}, false));
            if (argc == 4) other.push_back(stopped({argv[3], line}, false));
        }
        if (*std::min_element(floor.begin(), floor.end()) < 0 ||
            *std::min_element(timer.begin(), timer.end()) < 0) {
            std::fprintf(stderr, "bench_fanout: the processes could not be started\n");
            return 1;
        }
        const double floor_s = median(floor);
        std::printf(" %s:\n", kind.name);
        std::printf("  the kernel's signal to their group, reaped by a subreaper  %8.3f s\n", floor_s);
        std::printf(
            "  shtime, sent the terminate alone                          %8.3f s  (%.2f x the floor)\n",
            median(timer), median(timer) / floor_s);
        if (!other.empty()) {
            std::printf(
                "  the other build's shtime                                  %8.3f s  (%.2f x the floor)\n",
                median(other), median(other) / floor_s);
        }
    }
    return 0;
}
