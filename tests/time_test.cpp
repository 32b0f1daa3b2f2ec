// End-to-end tests of the direct timer, run by its absolute path.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

const std::string kPosix = "POSIXLY_CORRECT=1";

struct Case {
    std::vector<std::string> args;  // after the timer's own name; fixture names expanded
    int status;                     // the timer's exit status
    std::string out;                // the command's standard output, exactly
    std::string err_before;         // standard error before the report
    Layout layout;                  // the report that follows, if any
    bool posix = false;             // with POSIXLY_CORRECT in the environment
};

void check(const Case& c, ErrorSink sink = ErrorSink::kPipe) {
    Launch launch = launch_of(kTime, c.args);
    if (c.posix) launch.set_env.push_back(kPosix);
    launch.error_sink = sink;
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), c.status);
    EXPECT_EQ(outcome.out, c.out);
    expect_report_after(outcome.err, expand(c.err_before), c.layout);
}

std::string trace_of(const Case& c) {
    std::string text = c.posix ? "POSIXLY_CORRECT time" : "time";
    for (const std::string& arg : c.args) text += " '" + arg + "'";
    return text;
}

TEST(TimeOptions, ScanTakesOptionsAnywhereUnlessPosixlyCorrectOrDoubleDash) {
    const std::string usage_a = invalid_option(kTime, 'a') + kUsageLine;
    const Case cases[] = {
        {{}, 0, "", "", Layout::kNone},
        {{"-l"}, 0, "", "", Layout::kNone},
        {{"-lp"}, 0, "", "", Layout::kNone},
        {{"--"}, 0, "", "", Layout::kNone},
        {{"-l"}, 0, "", "", Layout::kNone, true},
        {{"@ARGDUMP@"}, 0, "", "", Layout::kLine},
        {{"@ARGDUMP@", "-l"}, 0, "", "", Layout::kLineList},
        {{"@ARGDUMP@", "-l"}, 0, nul_joined({"-l"}), "", Layout::kLine, true},
        {{"@ARGDUMP@", "-a"}, 1, "", usage_a, Layout::kNone},
        {{"@ARGDUMP@", "-a"}, 0, nul_joined({"-a"}), "", Layout::kLine, true},
        {{"-x", "@ARGDUMP@"}, 1, "", invalid_option(kTime, 'x') + kUsageLine, Layout::kNone},
        {{"-x", "@ARGDUMP@"}, 1, "", invalid_option(kTime, 'x') + kUsageLine, Layout::kNone, true},
        {{"@ARGDUMP@", "--", "-l"}, 0, nul_joined({"-l"}), "", Layout::kLine},
        {{"@ARGDUMP@", "--", "-l"}, 0, nul_joined({"--", "-l"}), "", Layout::kLine, true},
        {{"-p", "@ARGDUMP@", "a", "-l", "b"}, 0, nul_joined({"a", "b"}), "", Layout::kLinesList},
        {{"-p", "@ARGDUMP@", "-p"}, 0, nul_joined({"-p"}), "", Layout::kLines, true},
        {{"-l", "-l", "-pl", "@ARGDUMP@", "x"}, 0, nul_joined({"x"}), "", Layout::kLinesList},
        {{"-p", "--", "@ARGDUMP@", "-l"}, 0, nul_joined({"-l"}), "", Layout::kLines},
        {{"--", "-l", "x"}, 127, "", "-l: No such file or directory\n", Layout::kLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(trace_of(c));
        check(c);
    }
}

TEST(TimeFailures, ExitStatusAndMessagesFollowTheCommand) {
    const Case cases[] = {
        {{"true"}, 0, "", "", Layout::kLine},
        {{"false"}, 1, "", "", Layout::kLine},
        {{"--", "sh", "-c", "exit 7"}, 7, "", "", Layout::kLine},
        {{"sh", "-c", "exit 7"}, 7, "", "", Layout::kLine, true},
        // Without -- the -c behind the command is the timer's own invalid option.
        {{"sh", "-c", "exit 7"}, 1, "", invalid_option(kTime, 'c') + kUsageLine, Layout::kNone},
        {{"-p", "--", "sh", "-c", "exit 255"}, 255, "", "", Layout::kLines},
        {{"nosuchprogram-4711"}, 127, "", "nosuchprogram-4711: No such file or directory\n", Layout::kLine},
        {{""}, 127, "", "No such file or directory\n", Layout::kLine},
        {{"/"}, 126, "", "/: Permission denied\n", Layout::kLine},
        {{"--", "sh", "-c", "kill -9 $$"}, 1, "", kAbnormal, Layout::kLine},
        {{"-l", "--", "sh", "-c", "kill -TERM $$"}, 1, "", kAbnormal, Layout::kLineList},
    };
    for (const ErrorSink sink : {ErrorSink::kPipe, ErrorSink::kFile}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(trace_of(c) + (sink == ErrorSink::kFile ? " 2>file" : " 2>|pipe"));
            check(c, sink);
        }
    }
}

// A command that a signal ends with a core dump was ended by a signal all the
// same: the timer says so and exits 1. The core goes to the test's own folder,
// where the system writes cores to the dumping process's folder.
TEST(TimeFailures, CommandThatDumpsCoreWasTerminatedAbnormally) {
    std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(pattern_file, pattern);
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        GTEST_SKIP() << "this system writes cores elsewhere than the dumping process's folder: " << pattern;
    }
    const Folder folder;
    Launch launch = launch_of(kTime, {"--", "/bin/sh", "-c", "kill -QUIT $$"});
    launch.cwd = folder.path;
    launch.core_size = RLIM_INFINITY;
    // The sanitizer runtime of a sanitizer build lowers its process's core
    // limit to 0 at start, which the command would inherit from the timer.
    add_sanitizer_option(launch, "disable_coredump=0");
    const Outcome outcome = run(launch);
    if (std::filesystem::is_empty(folder.path)) GTEST_SKIP() << "test set-up: the shell dumped no core";
    expect_ended_by_a_signal_within(outcome, 4);
}

TEST(TimeFailures, FileWithoutExecutePermissionGives126) {
    char path[] = "/tmp/timer-test-noexec-XXXXXX";
    close(mkstemp(path));
    chmod(path, 0644);
    for (const ErrorSink sink : {ErrorSink::kPipe, ErrorSink::kFile}) {
        check({{path}, 126, "", std::string(path) + ": Permission denied\n", Layout::kLine}, sink);
    }
    unlink(path);
}

// Files that are found but are no program of their own: a script without a
// #! line is run by /bin/sh, a missing #! interpreter counts as not found, and
// a path through a file is no path at all.
TEST(TimeFailures, ScriptsAndBrokenPathsGetTheShellsOrTheSystemsAnswer) {
    char folder[] = "/tmp/timer-test-scripts-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string plain = std::string(folder) + "/plain";
    const std::string orphan = std::string(folder) + "/orphan";
    const auto write_script = [](const std::string& path, const char* text) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        std::fputs(text, file);
        std::fclose(file);
        chmod(path.c_str(), 0755);
    };
    write_script(plain, "echo from sh; exit 5\n");
    write_script(orphan, "#!/nonexistent/interpreter\n");
    const Case cases[] = {
        {{plain}, 5, "from sh\n", "", Layout::kLine},
        {{orphan}, 127, "", orphan + ": No such file or directory\n", Layout::kLine},
        {{plain + "/x"}, 126, "", plain + "/x: Not a directory\n", Layout::kLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(trace_of(c));
        check(c);
    }
    unlink(plain.c_str());
    unlink(orphan.c_str());
    rmdir(folder);
}

// The system refuses a call the timer depends on: no child can be created, or
// the wait fails other than by an interrupt. Either ends the timer with the
// system's reason and status 1, and no report.
TEST(TimeFailures, FailedChildCreationOrWaitEndsWithTheReasonAndStatusOne) {
    struct CallCase {
        FailingCall call;
        std::string err;
    };
    const CallCase cases[] = {
        {{SYS_vfork, EAGAIN}, "time: Resource temporarily unavailable\n"},
        {{SYS_wait4, ECHILD}, "time: wait3: No child processes\n"},
        {{SYS_wait4, EINVAL}, "time: wait3: Invalid argument\n"},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.err);
        Launch launch = launch_of(kTime, {"-l", "@PROBE@", "exit", "5"});
        launch.failing_calls = {c.call};
        // The leak check at exit waits for a helper of its own, which the
        // filter would make fail too.
        add_sanitizer_option(launch, "detect_leaks=0");
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
}

// A standard error that fails loses the report and never the exit status.
// Nothing can read such a standard error, so only the status and the output
// are checked.
TEST(TimeFailures, FailingStandardErrorKeepsTheExitStatus) {
    struct SinkCase {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const SinkCase cases[] = {
        {{"true"}, 0, ""},
        {{"-l", "false"}, 1, ""},
        {{"-p", "--", "sh", "-c", "exit 7"}, 7, ""},
        {{"-x", "true"}, 1, ""},
        {{"nosuchprogram-4711"}, 127, ""},
        {{"--", "sh", "-c", "kill -9 $$"}, 1, ""},
        {{"@PROBE@", "ready"}, 0, "ready\n"},
    };
    for (const ErrorSink sink : {ErrorSink::kClosed, ErrorSink::kBrokenPipe}) {
        for (const SinkCase& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.args) +
                         (sink == ErrorSink::kClosed ? " 2>&-" : " 2>|gone"));
            Launch launch = launch_of(kTime, c.args);
            launch.error_sink = sink;
            const Outcome outcome = run(launch);
            EXPECT_EQ(exit_code(outcome.status), c.status);
            EXPECT_EQ(outcome.out, c.out);
        }
    }
}

// Every piece of the report is one write of its own, as is each message.
TEST(TimeWrites, EachPieceIsOneWrite) {
    struct WriteCase {
        std::vector<std::string> args;
        std::vector<std::string> patterns;  // one regular expression per write, in order
    };
    std::vector<std::string> line, lines, list;
    for (int i = 0; i < 3; ++i) {
        line.push_back(time_piece_pattern(i, false));
        lines.push_back(time_piece_pattern(i, true));
    }
    list = line;
    for (int i = 0; i < 14; ++i) list.push_back(" *[0-9]+  [a-z ]+\n");
    std::vector<std::string> abnormal = {kAbnormal};
    abnormal.insert(abnormal.end(), line.begin(), line.end());
    std::vector<std::string> missing = {"nosuchprogram-4711: No such file or directory\n"};
    missing.insert(missing.end(), line.begin(), line.end());

    const WriteCase cases[] = {
        {{"true"}, line},
        {{"-p", "true"}, lines},
        {{"-l", "true"}, list},
        {{"--", "sh", "-c", "kill -9 $$"}, abnormal},
        {{"nosuchprogram-4711"}, missing},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.args.back());
        Launch launch = launch_of(kTime, c.args);
        launch.error_sink = ErrorSink::kPackets;
        const Outcome outcome = run(launch);
        ASSERT_EQ(outcome.packets.size(), c.patterns.size()) << outcome.err;
        for (size_t i = 0; i < c.patterns.size(); ++i) {
            EXPECT_TRUE(std::regex_match(outcome.packets[i], std::regex(c.patterns[i])))
                << "write " << i << ": " << outcome.packets[i];
        }
    }
}

TEST(TimeWrites, UsageLineIsOneWriteOfItsBytes) {
    Launch launch = launch_of(kTime, {"-x", "true"});
    launch.error_sink = ErrorSink::kPackets;
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 1);
    ASSERT_FALSE(outcome.packets.empty());
    EXPECT_EQ(outcome.packets.back(), kUsageLine);
    EXPECT_EQ(outcome.err, invalid_option(kTime, 'x') + kUsageLine);
}

TEST(TimeSignals, InterruptEndsTheCommandAndTheTimerReports) {
    const Outcome outcome = interrupted(kTime, {"@PROBE@", "ready", "pause"});
    EXPECT_EQ(exit_code(outcome.status), 1);
    EXPECT_EQ(outcome.out, "ready\n");
    expect_report_after(outcome.err, kAbnormal, Layout::kLine);
}

TEST(TimeSignals, CommandThatCatchesTheInterruptKeepsItsStatus) {
    const Outcome outcome = interrupted(kTime, {"-p", "@PROBE@", "catch-int", "ready", "pause"});
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "ready\n");
    expect_report_after(outcome.err, "", Layout::kLines);
}

// The command starts with the mask the timer was given, whatever the timer
// blocks for itself. A signal the timer was given blocked and pending stays
// so: the timer never takes it.
TEST(TimeSignals, CommandInheritsTheTimersMask) {
    struct MaskCase {
        std::vector<int> blocked;
        std::vector<int> pending;
        std::string expected;
    };
    const MaskCase cases[] = {
        {{}, {}, "blocked\n"},
        {{SIGINT, SIGQUIT}, {}, "blocked INT QUIT\n"},
        {{SIGHUP, SIGTERM, SIGCHLD}, {}, "blocked HUP CHLD TERM\n"},
        {{SIGPROF}, {SIGPROF}, "blocked PROF\n"},
        {{SIGSYS}, {SIGSYS}, "blocked SYS\n"},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.expected);
        Launch launch = launch_of(kTime, {"@PROBE@", "mask"});
        launch.blocked_signals = c.blocked;
        launch.pending_signals = c.pending;
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_EQ(outcome.out, c.expected);
        expect_report_after(outcome.err, "", Layout::kLine);
    }
}

TEST(TimeSignals, IgnoredChildExitSignalStillGivesStatusAndUsage) {
    Launch launch = launch_of(kTime, {"-l", "@PROBE@", "touch", "16", "exit", "7"});
    launch.ignored_signals = {SIGCHLD};
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 7);
    const auto report = parse_report(outcome.err, Layout::kLineList);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_GE(report->rows[0], 16 * 1024);
}

// A PATH whose first 15,000 folders do not exist: the child's search for a
// command named without a slash takes tens of milliseconds, in which the timer
// still waits for its child to start the program.
std::string slow_path() {
    std::string path = "PATH=";
    for (int i = 0; i < 15000; ++i) path += "/n/" + std::to_string(i) + ":";
    const std::string probe_folder = kProbe.substr(0, kProbe.rfind('/'));
    return path + probe_folder + ":" + std::getenv("PATH");
}

// Runs time probe sleep-ms 300 with the slow PATH and sends the signal, to
// the timer alone or to its process group, while its child is still
// searching. Attempts in which the signal came too late do not count.
std::optional<Outcome> signalled_at_start(int signal_number, bool whole_group) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        Launch launch = launch_of(kTime, {"probe", "sleep-ms", "300"});
        launch.set_env.push_back(slow_path());
        bool in_time = false;
        const Outcome outcome = run(launch, [&](Running& running) {
            while (process_state(running.pid) != 0 && process_state(running.pid) != 'Z') {
                const std::vector<pid_t> children = children_of(running.pid);
                if (children.empty()) continue;
                // Until it starts the program, the child keeps the timer's name.
                if (command_name(children[0]) != "time") return;
                kill(whole_group ? -running.pid : running.pid, signal_number);
                in_time = command_name(children[0]) == "time";
                return;
            }
        });
        if (in_time) return outcome;
    }
    ADD_FAILURE() << "test set-up: no signal reached the timer before its child started the program";
    return std::nullopt;
}

// A signal that comes while the child still looks for the program is held
// back: one to the whole group ends the child as it starts the program; one to
// the timer alone, a process's interrupt or quit among them, is passed on once
// the program runs, before it could catch it.
TEST(TimeSignals, SignalWhileTheCommandStartsIsHeldBackAndTheTimerReports) {
    struct StartCase {
        int signal_number;
        bool whole_group;
    };
    const StartCase cases[] = {
        {SIGINT, false}, {SIGQUIT, false}, {SIGINT, true}, {SIGQUIT, true}, {SIGTERM, false}, {SIGHUP, false},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) +
                     (c.whole_group ? " to the group" : " to the timer"));
        const std::optional<Outcome> outcome = signalled_at_start(c.signal_number, c.whole_group);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(exit_code(outcome->status), 1);
        expect_report_after(outcome->err, kAbnormal, Layout::kLine);
    }
}

// Runs the launch and, once the command has written "ready\n", sends the
// signal to the timer alone, or to its whole process group.
Outcome signalled_when_ready(const Launch& launch, int signal_number, bool whole_group = false) {
    return run(launch, [&](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        kill(whole_group ? -running.pid : running.pid, signal_number);
    });
}

struct NamedSignal {
    std::string name;  // as the probe names it
    int number;
};

// Every signal that a process may send the timer to stop a run, the first and
// the last of the real-time signals standing for them all.
std::vector<NamedSignal> passed_on() {
    return {{"HUP", SIGHUP},    {"INT", SIGINT},       {"QUIT", SIGQUIT},     {"TERM", SIGTERM},
            {"ALRM", SIGALRM},  {"USR1", SIGUSR1},     {"USR2", SIGUSR2},     {"PWR", SIGPWR},
            {"XCPU", SIGXCPU},  {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
            {"IO", SIGIO},      {"STKFLT", SIGSTKFLT}, {"WINCH", SIGWINCH},   {"RTMIN", SIGRTMIN},
            {"RTMAX", SIGRTMAX}};
}

// Whether a pseudo-terminal can be opened here; the reason when it cannot (a
// build root without /dev/pts mounted, say).
std::optional<std::string> no_pseudo_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master == -1) {
        return std::string("no pseudo-terminal can be opened (posix_openpt: ") + std::strerror(errno) +
               "; is /dev/pts mounted?)";
    }
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int slave = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    if (slave != -1) close(slave);
    close(master);
    if (slave == -1) {
        return std::string("the pseudo-terminal's other side cannot be opened: ") + std::strerror(error);
    }
    return std::nullopt;
}

// The signals that would end the timer alone go to its command instead: the
// command ends by the signal and the timer reports, before the command's
// sleep is over. (A window change would end neither.)
TEST(TimeSignals, StopSignalToTheTimerAloneEndsTheCommandAndTheTimerReports) {
    for (const NamedSignal& signal : passed_on()) {
        if (signal.number == SIGWINCH) continue;
        SCOPED_TRACE(signal.name);
        const Outcome outcome =
            signalled_when_ready(launch_of(kTime, {"@PROBE@", "ready", "sleep-ms", "3000"}), signal.number);
        EXPECT_EQ(outcome.out, "ready\n");
        expect_ended_by_a_signal_within(outcome, 3);
    }
}

// A command that handles the signal gets it once and goes on; its status and
// the whole run are reported.
TEST(TimeSignals, CommandThatCatchesAStopSignalGetsItOnceAndKeepsItsStatus) {
    for (const NamedSignal& signal : passed_on()) {
        SCOPED_TRACE(signal.name);
        const std::string& name = signal.name;
        const Outcome outcome = signalled_when_ready(
            launch_of(kTime,
                      {"@PROBE@", "count", name, "ready", "sleep-ms", "300", "seen", name, "exit", "3"}),
            signal.number);
        EXPECT_EQ(exit_code(outcome.status), 3);
        EXPECT_EQ(outcome.out, "ready\nseen " + name + " 1\n");
        const auto report = parse_report(outcome.err, Layout::kLine);
        ASSERT_TRUE(report) << outcome.err;
        EXPECT_GE(hundredths(report->real), 30);
    }
}

// Runs the timer with a command that has many children, pinned, with the
// test and every process it starts, to one processor, so that each signal
// that the timer passes on costs it milliseconds of that processor's time:
// it looks at every child for children of its own.
Outcome run_pinned_with_children(const std::vector<std::string>& steps,
                                 const std::function<void(Running&)>& while_running) {
    cpu_set_t own;
    CPU_ZERO(&own);
    EXPECT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &own)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<std::string> args = {
        "--", "/bin/sh", "-c", "for i in $(seq 500); do sleep 5 >/dev/null 2>&1 & done; exec \"$0\" \"$@\"",
        "@PROBE@"};
    args.insert(args.end(), steps.begin(), steps.end());
    const Outcome outcome = run(launch_of(kTime, args), while_running);
    sched_setaffinity(0, sizeof own, &own);
    return outcome;
}

// Keeps the signal waiting for the timer each time it looks for one, for the
// seconds given or until it has ended: stops it, sends the signal, continues
// it and lets it run for a millisecond, again and again. That millisecond is
// less than the timer spends on one signal, so by the time it is done with
// one, another waits, however busy the machine. Returns whether the timer
// ended before the seconds were over.
bool stream(pid_t pid, int signal_number, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        if (kill(pid, SIGSTOP) != 0) return true;
        for (char state; (state = process_state(pid)) != 'T'; usleep(100)) {
            if (state == 0 || state == 'Z') return true;
        }
        kill(pid, signal_number);
        kill(pid, SIGCONT);
        usleep(1000);
    }
    return false;
}

// How long the streams below run at the most: a timer held back by the
// stream ends only once it is over, one that is not ends long before, on a
// machine however slow, since the command ends by itself in 0.2 s, or by
// the one stop, while the stream runs.
constexpr double kStreamSeconds = 20;

// A stream of passed-on signals does not hold back the end of the command,
// which handles them and ends after 0.2 s: the timer ends while the stream
// still runs, and the report tells of the command's run.
TEST(TimeSignals, StreamOfPassedOnSignalsDoesNotHoldBackTheCommandsEnd) {
    bool ended_first = false;
    const Outcome outcome = run_pinned_with_children(
        {"count", "USR1", "ready", "sleep-ms", "200", "exit", "5"}, [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            ended_first = stream(running.pid, SIGUSR1, kStreamSeconds);
        });
    EXPECT_EQ(exit_code(outcome.status), 5);
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_GE(hundredths(report->real), 20);
    EXPECT_TRUE(ended_first) << "the report waited for the stream to stop";
}

// A hang-up that a process queued counts as a process's, whatever code it
// queued it with, and reaches the command once; only the kernel's is the
// terminal's.
TEST(TimeSignals, HangUpQueuedByAProcessReachesTheCommandOnce) {
    for (const int code : {SI_QUEUE, SI_MESGQ, SI_ASYNCIO}) {
        SCOPED_TRACE("si_code " + std::to_string(code));
        const Outcome outcome = run(launch_of(kTime, {"@PROBE@", "count", "HUP", "ready", "sleep-ms", "300",
                                                      "seen", "HUP", "exit", "4"}),
                                    [code](Running& running) {
                                        ASSERT_TRUE(running.wait_for_output("ready\n"));
                                        siginfo_t info{};
                                        info.si_signo = SIGHUP;
                                        info.si_code = code;
                                        info.si_pid = getpid();
                                        info.si_uid = getuid();
                                        ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, running.pid, SIGHUP, &info), 0)
                                            << std::strerror(errno);
                                    });
        EXPECT_EQ(exit_code(outcome.status), 4);
        EXPECT_EQ(outcome.out, "ready\nseen HUP 1\n");
        expect_report_after(outcome.err, "", Layout::kLine);
    }
}

// A timer that is stopped and continued while it waits (Ctrl-Z and fg) goes on
// waiting, and reports the whole run.
TEST(TimeSignals, TimerStoppedAndContinuedStillReports) {
    const Outcome outcome =
        run(launch_of(kTime, {"@PROBE@", "ready", "sleep-ms", "600", "exit", "4"}), [](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            kill(running.pid, SIGSTOP);
            for (int i = 0; i < 10000 && process_state(running.pid) != 'T'; ++i) usleep(1000);
            ASSERT_EQ(process_state(running.pid), 'T') << "the timer did not stop";
            usleep(100 * 1000);
            kill(running.pid, SIGCONT);
        });
    EXPECT_EQ(exit_code(outcome.status), 4);
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << "not exactly one report: " << outcome.err;
    EXPECT_GE(hundredths(report->real), 60);
}

// A signal the timer was given ignored or blocked is not passed on: the run
// goes on as if it had never been sent. The command finds it ignored or
// blocked, and even once it handles the signal, nothing comes, nothing waits.
TEST(TimeSignals, StopSignalInheritedIgnoredOrBlockedIsNotPassedOn) {
    struct InheritedCase {
        int signal_number;
        std::string name;
        bool blocked;
        std::string dispositions;
    };
    const InheritedCase cases[] = {
        {SIGHUP, "HUP", false, "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl HUP=ign TERM=dfl\n"},
        {SIGTERM, "TERM", false, "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl HUP=dfl TERM=ign\n"},
        {SIGTERM, "TERM", true, "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl HUP=dfl TERM=dfl\n"},
        {SIGUSR1, "USR1", true, "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl HUP=dfl TERM=dfl\n"},
    };
    for (const InheritedCase& c : cases) {
        SCOPED_TRACE(c.name + (c.blocked ? " blocked" : " ignored"));
        Launch launch = launch_of(kTime, {"@PROBE@", "signals", "count", c.name, "ready", "sleep-ms", "300",
                                          "seen", c.name, "pending", "exit", "6"});
        (c.blocked ? launch.blocked_signals : launch.ignored_signals).push_back(c.signal_number);
        const Outcome outcome = signalled_when_ready(launch, c.signal_number);
        EXPECT_EQ(exit_code(outcome.status), 6);
        EXPECT_EQ(outcome.out, c.dispositions + "ready\nseen " + c.name + " 0\npending\n");
        expect_report_after(outcome.err, "", Layout::kLine);
    }
}

// An alarm that the timer inherited with its process (alarm and then exec, as
// a simple time limit does) comes from the kernel, and is passed on.
TEST(TimeSignals, InheritedAlarmIsPassedOnToTheCommand) {
    Launch launch =
        launch_of(kTime, {"@PROBE@", "count", "ALRM", "sleep-ms", "1500", "seen", "ALRM", "exit", "2"});
    launch.alarm_seconds = 1;
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 2);
    EXPECT_EQ(outcome.out, "seen ALRM 1\n");
    expect_report_after(outcome.err, "", Layout::kLine);
}

// A command that has become another user cannot be signalled by the timer:
// the timer then ends by the signal, as it would have without passing it on.
// Run as root: the timer as the user nobody, the command a set-user-ID root
// copy of the probe that makes root its real user too.
TEST(TimeSignals, CommandThatBecameAnotherUserLeavesTheTimerToEndByTheSignal) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a command of another user needs a set-user-ID root file, made by root";
    if (!kStaticBuild)
        GTEST_SKIP() << "the programs of this build need libraries that the user nobody may not reach";
    constexpr uid_t kNobody = 65534;
    const Folder folder;
    const auto [timer, probe] = copies_for_another_user(folder, kTime);
    ASSERT_FALSE(timer.empty());
    ASSERT_EQ(chmod(probe.c_str(), 04755), 0) << "test set-up: chmod u+s";
    const std::vector<std::string> steps = {probe, "become-root", "ready", "sleep-ms", "2000", "exit", "3"};
    // The timer run as nobody, and ended by the signal.
    std::vector<std::string> args = steps;
    Launch launch = launch_of(timer, args);
    launch.user = kNobody;
    Outcome outcome = signalled_when_ready(launch, SIGTERM);
    if (outcome.out.empty()) {
        ADD_FAILURE() << "test set-up: the command never ran as root (a file system mounted nosuid?): "
                      << outcome.err;
    } else {
        EXPECT_EQ(exit_code(outcome.status), -1 - SIGTERM);
        EXPECT_EQ(outcome.out, "ready\n");
        EXPECT_EQ(outcome.err, "");
    }
    // A window change that cannot be passed on would not have ended the
    // timer: it reports the command's end.
    outcome = signalled_when_ready(launch, SIGWINCH);
    EXPECT_EQ(exit_code(outcome.status), 3);
    expect_report_after(outcome.err, "", Layout::kLine);
    // As the first process of a pid namespace, which its own default signals
    // spare, the timer exits with the status of a death by the signal.
    if (!no_pid_namespaces()) {
        args = {"--pid", "--fork", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", timer};
        args.insert(args.end(), steps.begin(), steps.end());
        outcome = run(launch_of("/usr/bin/unshare", args), [](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            const std::vector<pid_t> children = children_of(running.pid);
            ASSERT_EQ(children.size(), 1u) << "unshare did not start the timer";
            kill(children[0], SIGTERM);
        });
        EXPECT_EQ(exit_code(outcome.status), 128 + SIGTERM);
        EXPECT_EQ(outcome.out, "ready\n");
        EXPECT_EQ(outcome.err, "");
    }
}

// A signal to the whole group reaches the command directly and passed on;
// either ends it, and there is one report.
TEST(TimeSignals, StopSignalToTheWholeGroupGivesOneReport) {
    const Outcome outcome =
        signalled_when_ready(launch_of(kTime, {"-p", "@PROBE@", "ready", "sleep-ms", "3000"}), SIGTERM, true);
    EXPECT_EQ(exit_code(outcome.status), 1);
    EXPECT_EQ(outcome.out, "ready\n");
    expect_report_after(outcome.err, kAbnormal, Layout::kLines);
}

// What the command or a descendant of it sends to its own group reaches the
// timer too; passing it back would give the command the signal twice. A
// command whose name holds ") " must not confuse the reading of /proc.
TEST(TimeSignals, SignalFromTheCommandToItsOwnGroupIsNotPassedBack) {
    char folder[] = "/tmp/timer-test-named-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string named = std::string(folder) + "/x) y";
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(kProbe, named, error)) << "test set-up: " << error.message();
    struct SenderCase {
        std::vector<std::string> args;
        int seen;  // how often the command gets the signal
    };
    const SenderCase cases[] = {
        {{"@PROBE@", "count", "USR1", "kill-group", "USR1", "sleep-ms", "300", "seen", "USR1"}, 1},
        {{"@PROBE@", "count", "USR1", "child-kills-group", "USR1", "sleep-ms", "400", "seen", "USR1"}, 1},
        {{"@PROBE@", "count", "TERM", "child-kills-group", "TERM", "sleep-ms", "400", "seen", "TERM"}, 1},
        {{"@PROBE@", "count", "USR1", "grandchild-kills-group", "USR1", "sleep-ms", "500", "seen", "USR1"},
         1},
        {{"@PROBE@", "count", "RTMIN", "child-kills-group", "RTMIN", "sleep-ms", "400", "seen", "RTMIN"}, 1},
        {{named, "count", "USR1", "child-kills-group", "USR1", "sleep-ms", "400", "seen", "USR1"}, 1},
        // The second of two children; a child that a second thread started.
        {{"@PROBE@", "count", "USR1", "second-child-kills-group", "USR1", "sleep-ms", "500", "seen", "USR1"},
         1},
        {{"@PROBE@", "count", "USR1", "thread-child-kills-group", "USR1", "sleep-ms", "400", "seen", "USR1"},
         1},
        // Queued to the timer alone, with a value, or sent to its thread
        // alone: not passed back either.
        {{"@PROBE@", "count", "HUP", "queue-parent", "HUP", "sleep-ms", "300", "seen", "HUP"}, 0},
        {{"@PROBE@", "count", "HUP", "tgkill-parent", "HUP", "sleep-ms", "300", "seen", "HUP"}, 0},
    };
    for (const SenderCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3] + " " + c.args[4]);
        const Outcome outcome = run(launch_of(kTime, c.args));
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_EQ(outcome.out, "seen " + c.args[2] + " " + std::to_string(c.seen) + "\n");
        expect_report_after(outcome.err, "", Layout::kLine);
    }
    unlink(named.c_str());
    rmdir(folder);
}

// Where /proc cannot show the run (here an empty /proc), a signal that the
// command sends to its own group still reaches it once: its sender being the
// command is known without /proc.
TEST(TimeSignals, WithoutProcTheCommandsOwnSignalIsNotPassedBack) {
    if (const auto reason = no_mount_namespaces()) GTEST_SKIP() << *reason;
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizer runtime of this build reads /proc itself, and warns";
    Launch launch;
    launch.argv = {
        "/usr/bin/unshare",
        "--mount",
        "/bin/sh",
        "-c",
        "mount -t tmpfs none /proc && exec \"$0\" \"$1\" count USR1 kill-group USR1 sleep-ms 300 seen USR1",
        kTime,
        kProbe};
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "seen USR1 1\n");
    expect_report_after(outcome.err, "", Layout::kLine);
}

// A stream of one signal never holds another back: among hang-ups sent to
// the timer as fast as a process can, one stop reaches the command at once.
TEST(TimeSignals, StreamOfHangUpsDoesNotHoldAStopBack) {
    bool ended_first = false;
    const Outcome outcome = run_pinned_with_children(
        {"count", "HUP", "exit-on", "TERM", "ready", "sleep-ms", "30000"}, [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            stream(running.pid, SIGHUP, 0.1);
            kill(running.pid, SIGTERM);
            ended_first = stream(running.pid, SIGHUP, kStreamSeconds);
        });
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
    EXPECT_TRUE(ended_first) << "the stop waited for the stream to end";
}

// A terminal that hangs up sends its hang-up to its session's leader; once
// the leader has gone, to the whole foreground group. The timer passes on a
// hang-up from the kernel only when it leads the session itself; otherwise
// the command has had it already. Either way the command gets it once.
TEST(TimeSignals, TerminalHangUpReachesTheCommandOnce) {
    if (const auto reason = no_pseudo_terminal()) GTEST_SKIP() << *reason;
    const std::string steps = "@PROBE@ count HUP ready-tty sleep-ms 1000 seen HUP exit 4";
    struct HangUpCase {
        std::string what;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const HangUpCase cases[] = {
        {"the timer leads the session",
         {"@TIME@", "@PROBE@", "count", "HUP", "ready-tty", "sleep-ms", "1000", "seen", "HUP", "exit", "4"},
         4,
         "seen HUP 1\n"},
        {"a shell leads the session",
         {"/bin/sh", "-c", expand("@TIME@ " + steps + "; :", true)},
         128 + SIGHUP,
         "seen HUP 1\n"},
        {"a shell with job control leads the session, the timer its job's group",
         {"/bin/sh", "-m", "-c", expand("@TIME@ " + steps + "; :", true)},
         128 + SIGHUP,
         "seen HUP 1\n"},
        // The kernel's hang-up goes to the timer's group alone, and the timer,
        // which leads no session, takes it for the command's already: the
        // command has none, which no merging of hang-ups can blur.
        {"a shell with job control leads the session, the timer its job's group, the command one of its own",
         {"/bin/sh", "-m", "-c", expand("@TIME@ @PROBE@ own-group " + steps.substr(8) + "; :", true)},
         128 + SIGHUP,
         "seen HUP 0\n"},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.what);
        Launch launch;
        launch.argv = {kHangup};
        for (const std::string& arg : c.args) launch.argv.push_back(expand(arg));
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), c.status);
        EXPECT_EQ(outcome.out, c.out);
        expect_report_after(outcome.err, "", Layout::kLine);
    }
}

// A script that starts the timer in the background shares its process group,
// so a kill from the script reaches the timer alone; it is passed on.
TEST(TimeSignals, ScriptThatStopsTheTimerWithKillGetsTheReport) {
    char folder[] = "/tmp/timer-test-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/ready";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << "test set-up: mkfifo: " << std::strerror(errno);
    Launch launch;
    launch.argv = {"/bin/sh", "-c",
                   expand("@TIME@ @PROBE@ ready sleep-ms 3000 >\"$1\" & read line <\"$1\"; kill $!; wait $!; "
                          "echo \"status $?\"",
                          true),
                   "sh", fifo};
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "status 1\n");
    expect_report_after(outcome.err, kAbnormal, Layout::kLine);
    unlink(fifo.c_str());
    rmdir(folder);
}

// The first process of a pid namespace, as in a container whose entry point
// is the timer, gets from the kernel only the signals it takes. A stop from
// outside the namespace has no sender there, and is passed on; so is one
// from a process inside it, which /proc (the outer one, not remounted) shows
// under another number. Whatever the image's stop signal, the command gets
// it at once.
TEST(TimeSignals, FirstProcessOfAPidNamespaceStoppedFromOutsideReportsAtOnce) {
    if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
    struct NamespaceCase {
        std::string name;
        int signal_number;
        bool caught;       // the command stops cleanly on it, with status 0
        bool from_inside;  // sent by a process inside the namespace
    };
    const NamespaceCase cases[] = {
        {"TERM", SIGTERM, false, false},  {"QUIT", SIGQUIT, true, false}, {"INT", SIGINT, true, false},
        {"WINCH", SIGWINCH, true, false}, {"TERM", SIGTERM, false, true},
    };
    for (const NamespaceCase& c : cases) {
        SCOPED_TRACE(c.name + (c.from_inside ? " from inside" : " from outside"));
        std::vector<std::string> args = {"--pid", "--fork", "@TIME@", "@PROBE@"};
        if (c.caught) args.insert(args.end(), {"exit-on", c.name});
        args.insert(args.end(), {"ready", "sleep-ms", "5000"});
        const Outcome outcome = run(launch_of("/usr/bin/unshare", args), [&c](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            const std::vector<pid_t> children = children_of(running.pid);
            ASSERT_EQ(children.size(), 1u) << "unshare did not start the timer";
            if (c.from_inside) {
                const std::string enter =
                    "nsenter -t " + std::to_string(children[0]) + " -p /bin/sh -c 'kill -" + c.name + " 1'";
                // The kill may end the namespace, and the shell that sent it
                // with it, before that shell has exited.
                const int sent = std::system(enter.c_str());
                ASSERT_TRUE(sent == 0 || (WIFEXITED(sent) && WEXITSTATUS(sent) == 128 + SIGKILL))
                    << "test set-up: " << enter << " gave " << sent;
            } else {
                kill(children[0], c.signal_number);
            }
        });
        if (!c.caught) {
            expect_ended_by_a_signal_within(outcome, 4);
            continue;
        }
        EXPECT_EQ(exit_code(outcome.status), 0);
        const auto report = parse_report(outcome.err, Layout::kLine);
        ASSERT_TRUE(report) << outcome.err;
        EXPECT_LT(report->real, 4);
    }
}

// As the first process of a pid namespace whose /proc is the outer one, the
// timer knows its command's descendants by the numbers its own namespace
// gives them: a child of the command that signals the group is not passed
// back, and the command gets the signal once. (A stop that unshare, which
// shares the group, ignores.)
TEST(TimeSignals, FirstProcessOfAPidNamespaceKnowsTheCommandsDescendants) {
    if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
    const Outcome outcome =
        run(launch_of("/usr/bin/unshare", {"--pid", "--fork", "@TIME@", "@PROBE@", "count", "TERM",
                                           "child-kills-group", "TERM", "sleep-ms", "400", "seen", "TERM"}));
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "seen TERM 1\n");
    expect_report_after(outcome.err, "", Layout::kLine);
}

// The timer may inherit children of its own with its process (a shell that
// starts one in the background and then becomes the timer); their ends are
// not the command's.
TEST(TimeChildren, InheritedChildIsNotTakenForTheCommand) {
    const Case cases[] = {
        {{"@PROBE@ exit 3 & exec @TIME@ -l @PROBE@ sleep-ms 300 touch 16 exit 5"},
         5,
         "",
         "",
         Layout::kLineList},
        {{"@PROBE@ sleep-ms 600 exit 3 & exec @TIME@ @PROBE@ exit 5"}, 5, "", "", Layout::kLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Launch launch;
        launch.argv = {"/bin/sh", "-c", expand(c.args[0], true)};
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), c.status);
        const auto report = parse_report(outcome.err, c.layout);
        ASSERT_TRUE(report) << outcome.err;
        if (c.layout == Layout::kLineList) {
            EXPECT_GE(report->rows[0], 16 * 1024);
        }
    }
}

// The end of a child that the timer was given with its process is the
// timer's to reap, not the command's to hear of.
TEST(TimeChildren, InheritedChildsEndIsNotPassedOn) {
    Launch launch;
    launch.argv = {"/bin/sh", "-c",
                   "\"$1\" sleep-ms 100 & exec \"$0\" \"$1\" count CHLD sleep-ms 400 seen CHLD", kTime,
                   kProbe};
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "seen CHLD 0\n");
    expect_report_after(outcome.err, "", Layout::kLine);
}

// An inherited child that ends while the command runs is reaped and dropped;
// afterwards the timer still passes a stop on at once and spends no
// processor time waiting.
TEST(TimeChildren, InheritedChildThatEndedLeavesTheTimerQuickAndIdle) {
    Launch launch;
    launch.argv = {"/bin/sh", "-c",
                   expand("@PROBE@ sleep-ms 100 exit 3 & exec @TIME@ @PROBE@ ready sleep-ms 3000", true)};
    const Outcome outcome = run(launch, [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        usleep(500 * 1000);
        kill(running.pid, SIGTERM);
    });
    expect_ended_by_a_signal_within(outcome, 2);
    EXPECT_LT(processor_seconds(outcome.usage), 0.25) << "the timer spent processor time waiting";
}

TEST(TimePassThrough, ArgumentsOfAnyBytesAndManyOfThemArriveUntouched) {
    std::vector<std::string> args;
    std::string every_byte;
    for (int byte = 1; byte < 256; ++byte) every_byte += static_cast<char>(byte);
    args.push_back(every_byte);
    args.push_back("");
    args.push_back(" two words ");
    for (int i = 0; i < 20000; ++i) args.push_back("arg" + std::to_string(i));
    Launch launch = launch_of(kTime, {"--", "@ARGDUMP@"});
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_TRUE(outcome.out == nul_joined(args)) << "the arguments arrived altered";
    expect_report_after(outcome.err, "", Layout::kLine);
}

TEST(TimePassThrough, StandardInputReachesTheCommandAndItsOutputComesBack) {
    expect_input_passes_through(kTime);
}

// The figures of a report against what the command measured of itself at its
// end. Lower bounds are tight (the command's own figures, truncated as the
// report truncates); upper bounds leave room for a loaded machine.
struct OwnUsage {
    double user = 0;
    double sys = 0;
    long maxrss = 0;
};

// The "usage" line that the probe wrote of itself.
OwnUsage own_usage(const std::string& out) {
    OwnUsage own;
    const std::string::size_type at = out.rfind("usage ");
    EXPECT_NE(at, std::string::npos) << "the command did not write its usage: " << out;
    if (at != std::string::npos) {
        std::sscanf(out.c_str() + at, "usage %lf %lf %ld", &own.user, &own.sys, &own.maxrss);
    }
    return own;
}

TEST(TimeFigures, RealTimeCoversASleepingCommand) {
    const Outcome outcome = run(launch_of(kTime, {"-p", "@PROBE@", "sleep-ms", "500"}));
    EXPECT_EQ(exit_code(outcome.status), 0);
    const auto report = parse_report(outcome.err, Layout::kLines);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_GE(hundredths(report->real), 50);
    EXPECT_LT(report->real, 30);
}

TEST(TimeFigures, ProcessorTimesAreTheCommandsOwn) {
    const Outcome outcome =
        run(launch_of(kTime, {"-l", "@PROBE@", "spin-user", "300", "spin-sys", "300", "usage"}));
    EXPECT_EQ(exit_code(outcome.status), 0);
    const OwnUsage own = own_usage(outcome.out);
    const auto report = parse_report(outcome.err, Layout::kLineList);
    ASSERT_TRUE(report) << outcome.err;
    ASSERT_GE(own.user, 0.3);
    ASSERT_GE(own.sys, 0.3);
    EXPECT_GE(hundredths(report->user), hundredths(own.user)) << outcome.err;
    EXPECT_LE(report->user, own.user + 1) << outcome.err;
    EXPECT_GE(hundredths(report->sys), hundredths(own.sys)) << outcome.err;
    EXPECT_LE(report->sys, own.sys + 1) << outcome.err;
    // One thread cannot use more processor time than the time that passed.
    EXPECT_GE(hundredths(report->real), hundredths(own.user + own.sys)) << outcome.err;
}

TEST(TimeFigures, MaximumResidentSetSizeFitsTheMemoryTheCommandTouched) {
    const Outcome outcome = run(launch_of(kTime, {"-l", "@PROBE@", "touch", "64", "usage"}));
    EXPECT_EQ(exit_code(outcome.status), 0);
    const OwnUsage own = own_usage(outcome.out);
    const auto report = parse_report(outcome.err, Layout::kLineList);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_GE(report->rows[0], own.maxrss);
    EXPECT_GE(report->rows[0], 64 * 1024);
    EXPECT_LE(report->rows[0], 96 * 1024);
}

// A command that stops is not over: the timer goes on waiting, and reports once,
// when it ends, with its own status and a real time that includes the stop.
TEST(TimeFigures, StoppedCommandIsWaitedForUntilItEnds) {
    const Outcome outcome = run(launch_of(kTime, {"@PROBE@", "stop", "exit", "4"}), [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("\n"));
        const pid_t command = std::atoi(running.so_far->out.c_str() + std::strlen("stopping "));
        ASSERT_GT(command, 0) << running.so_far->out;
        for (int i = 0; i < 10000 && process_state(command) != 'T'; ++i) usleep(1000);
        ASSERT_EQ(process_state(command), 'T') << "the command did not stop";
        usleep(400 * 1000);
        kill(command, SIGCONT);
    });
    EXPECT_EQ(exit_code(outcome.status), 4);
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << "not exactly one report: " << outcome.err;
    EXPECT_GE(hundredths(report->real), 40);
}

// Whether a signal's sender is a process of the run is found by walking up
// from the sender through its parents, not by listing the run: 500 queued
// signals from outside cost time little processor time, however many
// processes its command has (here 1000, which each listing would read).
TEST(TimeSignals, SenderIsFoundWithoutListingTheRun) {
    constexpr int kQueued = 500;
    const std::string command =
        "trap '' " + std::to_string(SIGRTMIN) +
        "; for i in $(seq 1000); do sleep 30 >/dev/null 2>&1 & done; echo ready; wait";
    double busy = -1;
    const Outcome outcome =
        run(launch_of(kTime, {"--", "/bin/sh", "-c", command}), [&busy](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            const double before = processor_seconds_of(running.pid);
            for (int value = 0; value < kQueued; ++value) sigqueue(running.pid, SIGRTMIN, sigval{value});
            // Until time has taken them all.
            const std::string status = "/proc/" + std::to_string(running.pid) + "/status";
            for (int tries = 0; tries < 3000; ++tries) {
                const std::string text = read_proc_file(status);
                if (text.find("ShdPnd:\t0000000000000000") != std::string::npos) break;
                usleep(10 * 1000);
            }
            busy = processor_seconds_of(running.pid) - before;
            // The whole group, time and the sleeps alike.
            kill(-running.pid, SIGTERM);
        });
    EXPECT_GE(busy, 0);
    EXPECT_LT(busy, 0.5) << "time listed the run for each signal";
    EXPECT_TRUE(parse_report(outcome.err.substr(outcome.err.find('\n') + 1), Layout::kLine) ||
                parse_report(outcome.err, Layout::kLine))
        << outcome.err;
}

}  // namespace
