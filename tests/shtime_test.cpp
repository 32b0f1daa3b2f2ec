// End-to-end tests of the shell-command timer, run by its absolute path.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"

namespace {

// The longest joined command line that can be handed to the shell as one argument.
constexpr size_t kMaxCommandLine = 131071;

struct Case {
    std::vector<std::string> args;  // after the timer's own name; fixture names expanded
    std::string out;                // what the shell's commands write to standard output
    Layout layout;                  // the report, whose processor times must be zero
};

// Runs shtime and checks the exit status 0, the output, and that standard error
// is nothing (Layout::kNone) or exactly a report with zero processor times and,
// when listed, fourteen zero rows.
Report check(const Launch& launch, const std::string& out, Layout layout) {
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, out);
    if (layout == Layout::kNone) {
        EXPECT_EQ(outcome.err, "");
        return {};
    }
    const auto report = parse_report(outcome.err, layout);
    if (!report) {
        ADD_FAILURE() << "not a report in the expected layout: " << outcome.err;
        return {};
    }
    EXPECT_EQ(report->user, 0);
    EXPECT_EQ(report->sys, 0);
    for (const long row : report->rows) EXPECT_EQ(row, 0);
    return *report;
}

TEST(ShtimeOptions, SameScanAndUsageLineAsTime) {
    const Case cases[] = {
        {{}, "", Layout::kNone},
        {{"-l"}, "", Layout::kNone},
        {{"-lp", "--"}, "", Layout::kNone},
        {{"true"}, "", Layout::kLine},
        {{"-p", "true"}, "", Layout::kLines},
        {{"-l", "true"}, "", Layout::kLineList},
        {{"-lp", "true"}, "", Layout::kLinesList},
        {{"@ARGDUMP@", "-l"}, "", Layout::kLineList},
        {{"-p", "@ARGDUMP@", "--", "-l"}, nul_joined({"-l"}), Layout::kLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        check(launch_of(kShtime, c.args), c.out, c.layout);
    }

    Launch posix = launch_of(kShtime, {"@ARGDUMP@", "-l"});
    posix.set_env.push_back("POSIXLY_CORRECT=1");
    check(posix, nul_joined({"-l"}), Layout::kLine);

    const Outcome invalid = run(launch_of(kShtime, {"-x", "@ARGDUMP@", "ran"}));
    EXPECT_EQ(exit_code(invalid.status), 1);
    EXPECT_EQ(invalid.out, "");
    EXPECT_EQ(invalid.err, invalid_option(kShtime, 'x') + kUsageLine);
}

// The operands reach the shell joined by blanks and unquoted, as shell syntax.
TEST(ShtimeCommandLine, OperandsAreJoinedAsShellSyntax) {
    const Case cases[] = {
        {{"@ARGDUMP@", "a", "b"}, nul_joined({"a", "b"}), Layout::kLine},
        {{"@ARGDUMP@ one; @ARGDUMP@ two"}, nul_joined({"one", "two"}), Layout::kLine},
        {{"@ARGDUMP@ \"a  b\" 'c'"}, nul_joined({"a  b", "c"}), Layout::kLine},
        // An empty operand adds only its blank.
        {{"@ARGDUMP@", "'x", "", "y'"}, nul_joined({"x  y"}), Layout::kLine},
        {{"@ARGDUMP@", "", "z"}, nul_joined({"z"}), Layout::kLine},
        {{"@ARGDUMP@ $((6 * 7)) > /dev/null; echo", "done"}, "done\n", Layout::kLine},
        // The last blank counts: a backslash at the end of the line escapes it.
        {{"printf \"[%s]\\n\" a\\"}, "[a ]\n", Layout::kLine},
        // The shell starts with a broken pipe at its default, so a writer whose
        // reader has gone ends quietly.
        {{"yes | head -n 1"}, "y\n", Layout::kLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        check(launch_of(kShtime, c.args), c.out, c.layout);
    }
}

TEST(ShtimeCommandLine, BareAsteriskIsExpandedByTheShell) {
    char folder[] = "/tmp/timer-test-glob-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::vector<std::string> names = {"alpha", "beta", "gamma"};
    for (const std::string& name : names) {
        std::fclose(std::fopen((std::string(folder) + "/" + name).c_str(), "w"));
    }
    Launch launch = launch_of(kShtime, {"@ARGDUMP@", "*"});
    launch.cwd = folder;
    check(launch, nul_joined(names), Layout::kLine);
    for (const std::string& name : names) unlink((std::string(folder) + "/" + name).c_str());
    rmdir(folder);
}

TEST(ShtimeCommandLine, LongCommandLinesRunWhole) {
    std::vector<std::string> words;
    std::vector<std::string> args = {"@ARGDUMP@"};
    for (int i = 0; i < 2000; ++i) {
        words.push_back("word" + std::to_string(i));
        args.push_back(words.back());
    }
    check(launch_of(kShtime, args), nul_joined(words), Layout::kLine);

    // The longest line the shell can be handed: the fixture's quoted path, a blank, a
    // quoted word and the blank after it.
    const size_t fixed = shell_quoted(kArgdump).size() + 1 + 2 + 1;
    const std::string longest(kMaxCommandLine - fixed, 'x');
    check(launch_of(kShtime, {"@ARGDUMP@", "'" + longest + "'"}), nul_joined({longest}), Layout::kLine);
}

TEST(ShtimeCommandLine, LineTooLongForTheShellIsRefusedAndNothingRuns) {
    const size_t fixed = shell_quoted(kArgdump).size() + 1 + 2 + 1;
    const std::string word = "'" + std::string(kMaxCommandLine + 1 - fixed, 'x') + "'";
    const std::string message =
        "shtime: command line too long: 131072 bytes joined, the shell takes at most 131071\n";
    const Outcome refused = run(launch_of(kShtime, {"@ARGDUMP@", word}));
    EXPECT_EQ(exit_code(refused.status), 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, message);

    // Many operands count the same as one.
    std::vector<std::string> args = {"-l", "@ARGDUMP@"};
    for (size_t joined = fixed - 3; joined <= kMaxCommandLine; joined += 10) args.push_back("123456789");
    const Outcome many = run(launch_of(kShtime, args));
    EXPECT_EQ(exit_code(many.status), 1);
    EXPECT_EQ(many.out, "");
    EXPECT_NE(many.err.find("shtime: command line too long"), std::string::npos) << many.err;

    for (const ErrorSink sink : {ErrorSink::kClosed, ErrorSink::kBrokenPipe}) {
        Launch launch = launch_of(kShtime, {"@ARGDUMP@", word});
        launch.error_sink = sink;
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), 1);
        EXPECT_EQ(outcome.out, "");
    }
}

// Whatever the command or the shell does, shtime reports and exits 0.
TEST(ShtimeFailures, StatusIsZeroWhateverTheCommandDid) {
    const Case cases[] = {
        {{"false"}, "", Layout::kLine},
        {{"exit 7"}, "", Layout::kLine},
        {{"-p", "kill -9 $$"}, "", Layout::kLines},
        {{"-l", "echo out; exit 3"}, "out\n", Layout::kLineList},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        check(launch_of(kShtime, c.args), c.out, c.layout);
    }

    // The shell's own complaint comes first, then the report.
    const Outcome missing = run(launch_of(kShtime, {"nosuchprogram-4711"}));
    EXPECT_EQ(exit_code(missing.status), 0);
    const std::string::size_type end = missing.err.find('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(missing.err.substr(0, end).find("nosuchprogram-4711"), std::string::npos) << missing.err;
    EXPECT_TRUE(parse_report(std::string_view(missing.err).substr(end + 1), Layout::kLine)) << missing.err;
}

// A shell that never started is no run: shtime names the shell and the
// system's reason, still reports the time it spent, and exits 1.
const std::string kCannotStart = "shtime: cannot start /bin/sh: ";

// Every call that makes a process refused, as a sandbox or a process limit
// refuses them: however the C library tries to start the shell (some
// releases try clone3 first and fall back to clone when it is refused), it
// gets no process for it.
TEST(ShtimeFailures, RefusedShellProcessIsReportedWithStatusOne) {
    for (const auto& [error, reason] : {std::pair{EAGAIN, "Resource temporarily unavailable"},
                                        std::pair{EPERM, "Operation not permitted"}}) {
        SCOPED_TRACE(reason);
        Launch launch = launch_of(kShtime, {"-l", "exit 3"});
        launch.failing_calls = {{SYS_clone3, error}, {SYS_clone, error}};
#ifdef SYS_fork
        launch.failing_calls.push_back({SYS_fork, error});
        launch.failing_calls.push_back({SYS_vfork, error});
#endif
        // The leak check at exit starts a helper of its own, which the filter would refuse too.
        add_sanitizer_option(launch, "detect_leaks=0");
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), 1);
        EXPECT_EQ(outcome.out, "");
        expect_report_after(outcome.err, kCannotStart + reason + "\n", Layout::kLineList);
    }
}

// A root with no shell in it, as in an empty container image.
TEST(ShtimeFailures, MissingShellIsReportedWithStatusOne) {
    if (geteuid() != 0) GTEST_SKIP() << "a root without a shell needs chroot, which needs root";
    if (!kStaticBuild) {
        GTEST_SKIP() << "the programs of this build need shared libraries, which an empty root lacks";
    }
    char root[] = "/tmp/timer-test-root-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string copy = std::string(root) + "/shtime";
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(kShtime, copy, error))
        << "test set-up: copy of shtime: " << error.message();
    Launch launch = launch_of("/shtime", {"exit 3"});
    launch.root = root;
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 1);
    EXPECT_EQ(outcome.out, "");
    expect_report_after(outcome.err, kCannotStart + "No such file or directory\n", Layout::kLine);
    unlink(copy.c_str());
    rmdir(root);
}

TEST(ShtimeFailures, FailingStandardErrorKeepsStatusZero) {
    for (const ErrorSink sink : {ErrorSink::kClosed, ErrorSink::kBrokenPipe}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"true"}, {"-l", "false"}, {"-p", "echo out"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            Launch launch = launch_of(kShtime, args);
            launch.error_sink = sink;
            const Outcome outcome = run(launch);
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_EQ(outcome.out, args.back() == "echo out" ? "out\n" : "");
        }
        Launch invalid = launch_of(kShtime, {"-x", "true"});
        invalid.error_sink = sink;
        EXPECT_EQ(exit_code(run(invalid).status), 1);
    }
}

TEST(ShtimeTiming, RealTimeCoversTheCommand) {
    const Report half = check(launch_of(kShtime, {"sleep", "0.5"}), "", Layout::kLine);
    EXPECT_GE(half.real, 0.5);
    EXPECT_LT(half.real, 30);

    const Report longer = check(launch_of(kShtime, {"-p", "sleep 1.2; sleep 0.3"}), "", Layout::kLines);
    EXPECT_GE(longer.real, 1.5);
    EXPECT_LT(longer.real, 30);

    // With child-exit signals ignored the shell is reaped unseen; the time still
    // covers its whole run.
    Launch ignoring = launch_of(kShtime, {"@PROBE@", "sleep-ms", "400"});
    ignore_child_exits(ignoring);
    const Report ignored = check(ignoring, "", Layout::kLine);
    EXPECT_GE(ignored.real, 0.4);
}

TEST(ShtimeSignals, InterruptEndsTheCommandAndShtimeReports) {
    const Outcome outcome = interrupted(kShtime, {"@PROBE@", "ready", "pause"});
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "ready\n");
    EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
}

// An interrupt or a quit to shtime alone cannot end it: not while the shell
// runs, and not in the moment between the shell's end and the report. A tight
// flood of them, from as soon as shtime takes them until it has ended, on a
// few runs.
TEST(ShtimeSignals, FloodOfKeyboardSignalsToShtimeAloneStillGivesTheReport) {
    for (const int signal_number : {SIGINT, SIGQUIT}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + ", attempt " + std::to_string(attempt));
            const Outcome outcome =
                run(launch_of(kShtime, {"@PROBE@", "sleep-ms", "100"}), [signal_number](Running& running) {
                    ASSERT_TRUE(wait_until_guarded(running.pid, signal_number, 10));
                    flood(running.pid, signal_number);
                });
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        }
    }
}

// A signal that shtime was given ignored stays ignored at every moment, the
// moment its handlers go in included: a tight flood of hang-ups from the
// start never ends a shtime run under nohup, on a few runs.
TEST(ShtimeSignals, FloodOfAnIgnoredSignalFromTheStartNeverEndsShtime) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        Launch launch = launch_of(kShtime, {"@PROBE@", "sleep-ms", "20"});
        launch.ignored_signals = {SIGHUP};
        // Ignored here too, the hang-up is ignored in the launched process from
        // its fork on, so the flood can start at once.
        struct sigaction ignore = {};
        struct sigaction kept = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGHUP, &ignore, &kept);
        const Outcome outcome = run(launch, [](Running& running) { flood(running.pid, SIGHUP); });
        sigaction(SIGHUP, &kept, nullptr);
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
    }
}

// The race the flood above can only hope to hit, made certain: shtime is
// stopped (by ptrace) just after the system call that installs its handler
// on the hang-up, which it was given ignored; a hang-up is sent then, and
// shtime resumed. Held back until the hang-up is ignored again, it is
// discarded, and shtime reports.
TEST(ShtimeSignals, IgnoredSignalThatComesWhileItsHandlerGoesInIsDiscarded) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the system-call registers are read as x86-64 names them";
#else
    char name[] = "/tmp/timer-test-race-XXXXXX";
    const int err = mkstemp(name);
    ASSERT_NE(err, -1);
    unlink(name);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        dup2(err, STDERR_FILENO);
        signal(SIGHUP, SIG_IGN);
        // The leak check at exit does not work under ptrace.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(kShtime.c_str(), kShtime.c_str(), "true", static_cast<char*>(nullptr));
        _exit(126);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);  // stopped at its exec
    ASSERT_TRUE(WIFSTOPPED(status));
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    // Syscall stops come in pairs, entry then exit; a signal on the way is
    // handed back to shtime as it would have come.
    bool entering = true;
    bool installed = false;
    bool sent = false;
    int forwarded = 0;
    while (!(sent && !installed)) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(forwarded))),
                  0);
        forwarded = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "shtime ended while it installed its handlers: " << status;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            forwarded = WSTOPSIG(status);
            continue;
        }
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        if (!entering && regs.orig_rax == SYS_rt_sigaction && regs.rdi == SIGHUP && regs.rsi != 0) {
            const long handler = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(regs.rsi), nullptr);
            if (!sent && handler != reinterpret_cast<long>(SIG_IGN)) {
                kill(pid, SIGHUP);  // its handler is in, the ignored disposition not yet back
                installed = sent = true;
            } else if (sent && handler == reinterpret_cast<long>(SIG_IGN)) {
                installed = false;  // ignored again
            }
        }
        entering = !entering;
    }
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string report(4096, '\0');
    report.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(err, report.data(), report.size(), 0))));
    close(err);
    EXPECT_EQ(exit_code(status), 0) << "the hang-up given ignored ended shtime";
    EXPECT_TRUE(parse_report(report, Layout::kLine)) << report;
#endif
}

// A report that waits on a full standard-error pipe is not cut by a signal
// (an interrupt, a stop, another passed-on signal): the write goes on once
// the reader reads. The line fills the pipe and names shtime's pid; the
// reader signals shtime, then reads.
TEST(ShtimeSignals, SignalWhileTheReportWaitsOnAFullPipeLeavesItWhole) {
    for (const char* name : {"INT", "TERM", "USR1"}) {
        SCOPED_TRACE(name);
        char folder[] = "/tmp/timer-test-full-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        const std::string pid_file = std::string(folder) + "/pid";
        const std::string line = "echo $PPID >" + shell_quoted(pid_file) + "; head -c 65536 /dev/zero >&2";
        Launch launch;
        launch.argv = {"/bin/sh", "-c",
                       shell_quoted(kShtime) + " " + shell_quoted(line) + " 2>&1 | { sleep 0.5; kill -" +
                           name + " \"$(cat " + shell_quoted(pid_file) + ")\"; sleep 0.3; tail -c +65537; }"};
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_TRUE(parse_report(outcome.out, Layout::kLine)) << "after the filled pipe: " << outcome.out;
        unlink(pid_file.c_str());
        rmdir(folder);
    }
}

// A signal that shtime was given blocked, and pending, stays so while the
// line runs: it is never taken, and shtime reports. (The shell starts with
// that mask too, but the system's /bin/sh clears its own.)
TEST(ShtimeSignals, SignalGivenBlockedStaysBlocked) {
    Launch launch = launch_of(kShtime, {"@PROBE@ ready sleep-ms 300"});
    launch.blocked_signals = {SIGTERM};
    launch.pending_signals = {SIGTERM};
    const Outcome outcome = run(launch, [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        std::ifstream status("/proc/" + std::to_string(running.pid) + "/status");
        std::string line;
        while (std::getline(status, line) && line.rfind("SigBlk:", 0) != 0) {
        }
        const unsigned long blocked = std::stoul(line.substr(7), nullptr, 16);
        EXPECT_NE(blocked & (1UL << (SIGTERM - 1)), 0u) << "shtime unblocked TERM: " << line;
    });
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "ready\n");
    EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
}

// A child that shtime was given with its process and that runs on does not
// hold shtime back: looking for such children waits for none of them.
TEST(ShtimeSignals, InheritedChildThatRunsOnDoesNotHoldShtimeBack) {
    Launch launch;
    launch.argv = {"/bin/sh", "-c", "sleep 3 >/dev/null 2>&1 & exec \"$0\" true", kShtime};
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run(launch);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
    EXPECT_LT(spent.count(), 2.5) << "shtime waited for the child it was given";
}

// Runs shtime with the line and sends the signal to shtime alone once the
// line has written "ready\n".
Outcome shtime_signalled_when_ready(const std::string& line, int signal_number) {
    return run(launch_of(kShtime, {line}), [signal_number](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        kill(running.pid, signal_number);
    });
}

// A stop sent to shtime alone goes to the line, the shell and each of its
// descendants, once; the line stops, shtime reports the run and exits 0.
TEST(ShtimeSignals, StopSignalToShtimeAloneStopsTheLineAndShtimeReports) {
    for (const int signal_number : {SIGTERM, SIGHUP, SIGUSR1, SIGRTMIN}) {
        SCOPED_TRACE(strsignal(signal_number));
        const Outcome outcome = shtime_signalled_when_ready("@PROBE@ ready sleep-ms 5000; :", signal_number);
        EXPECT_EQ(outcome.out, "ready\n");
        expect_line_stopped(outcome);
    }
    // Each process of the line gets it once: the shell waits on, the probe counts.
    const Outcome counted = shtime_signalled_when_ready(
        "trap : TERM; @PROBE@ count TERM ready sleep-ms 300 seen TERM; echo shell went on", SIGTERM);
    EXPECT_EQ(counted.out, "ready\nseen TERM 1\nshell went on\n");
    EXPECT_EQ(exit_code(counted.status), 0);
    EXPECT_TRUE(parse_report(counted.err, Layout::kLine)) << counted.err;
}

// timeout stops shtime and then its whole group; shtime survives both, reports
// once the shell has ended, and timeout tells of the time-out.
TEST(ShtimeSignals, UnderTimeoutTheLineStopsAndShtimeReports) {
    Launch launch;
    launch.argv = {"/usr/bin/timeout", "0.5", kShtime, expand("@PROBE@ sleep-ms 5000", true)};
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 124);
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_LT(report->real, 4);
}

// What the line sends to its own group reaches shtime too; passing it back
// would give the line's processes the signal twice.
TEST(ShtimeSignals, SignalFromTheLineToItsOwnGroupIsNotPassedBack) {
    const std::string cases[] = {
        "trap : USR1; @PROBE@ count USR1 kill-group USR1 sleep-ms 300 seen USR1; :",
        "trap : USR1; @PROBE@ count USR1 grandchild-kills-group USR1 sleep-ms 500 seen USR1; :",
        "trap : USR1; @PROBE@ count USR1 second-child-kills-group USR1 sleep-ms 500 seen USR1; :",
        "trap : USR1; @PROBE@ count USR1 thread-child-kills-group USR1 sleep-ms 400 seen USR1; :",
    };
    for (const std::string& line : cases) {
        SCOPED_TRACE(line);
        check(launch_of(kShtime, {line}), "seen USR1 1\n", Layout::kLine);
    }
}

// As the first process of a pid namespace, shtime takes the stop that the
// kernel would drop at its default, and passes it on: also one sent to its
// first thread alone (tgkill to its pid), which reaps.
TEST(ShtimeSignals, FirstProcessOfAPidNamespaceStoppedFromOutsideReports) {
    if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
    for (const bool to_the_thread : {false, true}) {
        SCOPED_TRACE(to_the_thread ? "tgkill" : "kill");
        Launch launch;
        launch.argv = {"/usr/bin/unshare", "--pid", "--fork", kShtime,
                       expand("@PROBE@ ready sleep-ms 5000; :", true)};
        const Outcome outcome = run(launch, [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            const std::vector<pid_t> children = children_of(running.pid);
            ASSERT_EQ(children.size(), 1u) << "unshare did not start shtime";
            if (to_the_thread) {
                syscall(SYS_tgkill, children[0], children[0], SIGTERM);
            } else {
                kill(children[0], SIGTERM);
            }
        });
        expect_line_stopped(outcome);
    }
}

// Where /proc cannot show shtime's children (here an empty /proc), there is
// no one to pass a stop to, and shtime ends by it; also when a child that
// shtime was given with its process has ended, meanwhile or before shtime
// started, whose end is not the shell's, and as the first process of a pid
// namespace once it has reaped an orphan of the line, whose end is not the
// shell's either; also when the line empties /proc itself once an orphan of
// its was reaped. The first process exits with the status a shell gives a
// death by the signal, since the kernel spares it its own.
TEST(ShtimeSignals, WithoutProcAStopEndsShtime) {
    if (const auto reason = no_mount_namespaces()) GTEST_SKIP() << *reason;
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizer runtime of this build reads /proc itself, and warns";
    struct NoProcCase {
        std::string name;
        std::vector<std::string> unshare;  // its options
        std::string before;   // what the shell does before /proc is emptied and it becomes shtime
        std::string through;  // what the shell becomes, to become shtime in turn, if anything
        std::string line;
        int status;                        // what exit_code makes of the end
        bool emptied_before_start = true;  // whether /proc is emptied before shtime starts, or by the line
    };
    const NoProcCase cases[] = {
        {"no inherited child",
         {"--mount"},
         "",
         "",
         "@PROBE@ sleep-ms 500 ready sleep-ms 2000; :",
         -1 - SIGTERM},
        {"an inherited child that ended",
         {"--mount"},
         "\"$2\" sleep-ms 200 & ",
         "",
         "@PROBE@ sleep-ms 500 ready sleep-ms 2000; :",
         -1 - SIGTERM},
        {"an inherited child that had ended before shtime started",
         {"--mount"},
         "",
         "\"$2\" zombie-exec ",
         "@PROBE@ sleep-ms 500 ready sleep-ms 2000; :",
         -1 - SIGTERM},
        {"first process, an orphan reaped",
         {"--mount", "--pid", "--fork"},
         "",
         "",
         "(@PROBE@ exit 0 &); @PROBE@ sleep-ms 500 ready sleep-ms 2000; :",
         128 + SIGTERM},
        {"emptied by the line, once an orphan was reaped",
         {"--mount"},
         "",
         "",
         "(@PROBE@ exit 0 &); @PROBE@ sleep-ms 300; mount -t tmpfs none /proc && @PROBE@ ready sleep-ms "
         "2000; :",
         -1 - SIGTERM,
         false},
    };
    for (const NoProcCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unshare.size() > 1) {
            if (const auto reason = no_pid_namespaces()) {
                std::printf("row skipped (%s): %s\n", c.name.c_str(), reason->c_str());
                continue;
            }
        }
        Launch launch;
        launch.argv = {"/usr/bin/unshare"};
        launch.argv.insert(launch.argv.end(), c.unshare.begin(), c.unshare.end());
        launch.argv.insert(launch.argv.end(),
                           {"/bin/sh", "-c",
                            c.before + (c.emptied_before_start ? "mount -t tmpfs none /proc && " : "") +
                                "exec " + c.through + "\"$0\" \"$1\"",
                            kShtime, expand(c.line, true), kProbe});
        const bool first_process = c.unshare.size() > 1;
        const Outcome outcome = run(launch, [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            if (!first_process) {
                kill(running.pid, SIGTERM);
                return;
            }
            const std::vector<pid_t> children = children_of(running.pid);
            ASSERT_EQ(children.size(), 1u) << "unshare did not start shtime";
            kill(children[0], SIGTERM);
        });
        EXPECT_EQ(exit_code(outcome.status), c.status);
        EXPECT_EQ(outcome.err, "");
    }
}

// The pids a line wrote, one per line, into the file.
std::vector<pid_t> pids_in(const std::string& file) {
    std::vector<pid_t> pids;
    FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return pids;
    for (int pid; std::fscanf(in, "%d", &pid) == 1;) pids.push_back(pid);
    std::fclose(in);
    return pids;
}

// A server that takes half a second to shut down cleanly on a stop, under
// shtime alone and as the first process of a pid namespace (with a /proc of
// its own, and with the outer one): the stop reaches it, shtime reports only
// once it has shut down, its mark is there when shtime has exited, and the
// real time includes the shutdown. The shell, which dies at once, is not
// what shtime waits for: also when the stop goes to shtime's whole process
// group, as small container inits and supervisors send it, and the shell
// dies of its own copy before shtime looks; also a server in a session of
// its own, which the group's stop misses and shtime's reaches, also when
// the shell has died of the group's stop before shtime takes its own.
TEST(ShtimeStops, ServerShutsDownCleanlyBeforeTheReport) {
    enum class Stop { kShtimeAlone, kWholeGroup, kWholeGroupWhileShtimeIsStopped };
    struct ServerCase {
        std::string where;
        std::vector<std::string> before;  // what runs shtime, before its path
        Stop stop;
        std::string server = "";  // what starts the server, before the probe
    };
    const ServerCase cases[] = {
        {"alone", {}, Stop::kShtimeAlone},
        {"alone, a stop to its whole group", {}, Stop::kWholeGroup},
        {"alone, a stop to its whole group, the server in a session of its own",
         {},
         Stop::kWholeGroup,
         "setsid "},
        {"alone, the same, the shell dead of it before shtime looks",
         {},
         Stop::kWholeGroupWhileShtimeIsStopped,
         "setsid "},
        {"first process, its own /proc",
         {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"},
         Stop::kShtimeAlone},
        {"first process, the outer /proc", {"/usr/bin/unshare", "--pid", "--fork"}, Stop::kShtimeAlone},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.where);
        if (!c.before.empty()) {
            if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
        }
        // A /proc of its own needs a mount namespace too, which a chroot refuses.
        if (c.before.size() == 4) {
            if (const auto reason = no_mount_namespaces()) {
                std::printf("row skipped (%s): %s\n", c.where.c_str(), reason->c_str());
                continue;
            }
        }
        const Folder folder;
        const std::string mark = folder.path + "/mark";
        Launch launch;
        launch.argv = c.before;
        launch.argv.push_back(kShtime);
        launch.argv.push_back(c.server + expand("@PROBE@ serve ", true) + shell_quoted(mark) + "; :");
        const Outcome outcome = run(launch, [&c](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            const std::vector<pid_t> children = children_of(running.pid);
            ASSERT_TRUE(c.before.empty() || children.size() == 1) << "unshare did not start shtime";
            switch (c.stop) {
            case Stop::kShtimeAlone:
                kill(c.before.empty() ? running.pid : children[0], SIGTERM);
                break;
            case Stop::kWholeGroup:
                kill(-running.pid, SIGTERM);
                break;
            case Stop::kWholeGroupWhileShtimeIsStopped: {
                // shtime takes the stop only once the shell has died of its
                // own copy, leaving the server to shtime.
                const std::vector<pid_t> shell = children_of(running.pid);
                ASSERT_EQ(shell.size(), 1u) << "test set-up: shtime's children";
                kill(running.pid, SIGSTOP);
                for (int tries = 0; tries < 500 && process_state(running.pid) != 'T'; ++tries)
                    usleep(2 * 1000);
                kill(-running.pid, SIGTERM);
                for (int tries = 0; tries < 500 && process_state(shell[0]) != 'Z'; ++tries) usleep(2 * 1000);
                EXPECT_EQ(process_state(shell[0]), 'Z') << "test set-up: the shell did not die of the stop";
                kill(running.pid, SIGCONT);
                break;
            }
            }
        });
        expect_server_shut_down(outcome, mark);
    }
}

// A process that a second thread of a line's process started is the line's
// too: the stop reaches it, and shtime waits for it.
TEST(ShtimeStops, StopReachesAChildOfASecondThread) {
    const Outcome outcome = shtime_signalled_when_ready(
        "@PROBE@ thread-exec @PROBE@ count TERM ready sleep-ms 1000 seen TERM; :", SIGTERM);
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "ready\nseen TERM 1\n");
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_GE(report->real, 1) << "shtime did not wait for the child";
}

// As the first process of a pid namespace whose /proc is the outer one,
// shtime finds a process of a namespace nested in its own by the number that
// its own namespace gives it: a stop from outside reaches it too.
TEST(ShtimeStops, StopReachesAProcessOfANestedPidNamespace) {
    if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
    Launch launch;
    launch.argv = {
        "/usr/bin/unshare", "--pid", "--fork", kShtime,
        expand("trap : TERM; unshare --pid --fork @PROBE@ count TERM ready sleep-ms 500 seen TERM; :", true)};
    const Outcome outcome = run(launch, [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        const std::vector<pid_t> children = children_of(running.pid);
        ASSERT_EQ(children.size(), 1u) << "unshare did not start shtime";
        kill(children[0], SIGTERM);
    });
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "ready\nseen TERM 1\n");
}

// As the first process of a pid namespace, shtime reaps the orphans that the
// line leaves while it runs; a stop afterwards still reaches the line.
TEST(ShtimeStops, FirstProcessReapsOrphans) {
    if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
    if (const auto reason = no_mount_namespaces()) GTEST_SKIP() << "a /proc of its own: " << *reason;
    const std::string line = expand(
        "for i in $(seq 300); do (@PROBE@ exit 0 &); done; sleep 0.5; "
        "echo zombies $(grep -s -l '^State:[[:space:]]*Z' /proc/[0-9]*/status | wc -l); "
        "@PROBE@ ready sleep-ms 20000",
        true);
    Launch launch;
    launch.argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", kShtime, line};
    const auto start = std::chrono::steady_clock::now();
    double ready_after = 0;
    const Outcome outcome = run(launch, [&](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        ready_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::vector<pid_t> children = children_of(running.pid);
        ASSERT_EQ(children.size(), 1u) << "unshare did not start shtime";
        kill(children[0], SIGTERM);
    });
    EXPECT_EQ(outcome.out, "zombies 0\nready\n");
    // The line sleeps 20 s once ready: half of that after it was ready is a
    // bound that a busy machine stays under, however long the orphans took.
    expect_line_stopped(outcome, ready_after + 10);
}

// With child exits inherited ignored, the kernel reaps the shell itself and
// tells no one; a stream of signals never ends shtime: one that goes on after
// the shell has ended, and one from the moment shtime can take them, over a
// line that ends at once, so that much of it comes while the line has no
// process, before the shell is there and once it has gone.
TEST(ShtimeStops, StreamAfterAnUnseenEndOfTheShellNeverEndsShtime) {
    for (const bool from_the_start : {false, true}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE((from_the_start ? "from the start, attempt " : "once ready, attempt ") +
                         std::to_string(attempt));
            Launch launch = launch_of(
                kShtime, {from_the_start ? "@PROBE@ exit 0" : "@PROBE@ count USR1 ready sleep-ms 100"});
            ignore_child_exits(launch);
            const Outcome outcome = run(launch, [from_the_start](Running& running) {
                if (from_the_start) {
                    ASSERT_TRUE(wait_until_guarded(running.pid, SIGUSR1, 10, std::chrono::microseconds(0)));
                } else {
                    ASSERT_TRUE(running.wait_for_output("ready\n"));
                }
                flood(running.pid, SIGUSR1);
            });
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        }
    }
}

// No fixed caps: the children that shtime was given with its process are
// spared a stop, and each process of the line gets every stop and has ended
// soon after shtime exits: by descriptor while shtime can open them, raising
// its limit of open files to the hard one, and by pid past that (where a
// sandbox refuses signals by pid, the raised limit holds them all). The
// line's processes survive a hang-up, which shtime waits on for those it
// holds, and end by the terminate signal that follows.
TEST(ShtimeStops, ManyProcessesAreAllToldEveryStop) {
    struct ManyCase {
        std::string name;
        int inherited;
        int line;
        rlimit open_files;
        std::vector<FailingCall> failing_calls;
    };
    const ManyCase cases[] = {
        {"a low limit, raised to the hard one", 300, 600, {256, 1024}, {}},
        {"the usual limit, which cannot be raised", 20, 1100, {1024, 1024}, {}},
        {"a low limit that cannot be raised", 20, 100, {64, 64}, {}},
        {"a low limit, raised, where kill is refused", 20, 400, {256, 1024}, {{SYS_kill, EPERM}}},
    };
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    for (const ManyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An ordinary user may lower the hard limit, not raise it.
        if (c.open_files.rlim_max > own.rlim_max) {
            std::printf("row skipped (%s): the hard limit of open files is %ju\n", c.name.c_str(),
                        static_cast<uintmax_t>(own.rlim_max));
            continue;
        }
        const Folder folder;
        const std::string inherited = folder.path + "/inherited";
        const std::string line_pids = folder.path + "/line";
        Launch launch;
        launch.argv = {"/bin/sh",
                       "-c",
                       "for i in $(seq " + std::to_string(c.inherited) +
                           "); do sleep 20 >/dev/null 2>&1 & echo $! >>\"$2\"; done; exec \"$0\" \"$1\"",
                       kShtime,
                       expand("for i in $(seq " + std::to_string(c.line) +
                                  "); do @PROBE@ count HUP sleep-ms 20000 >/dev/null 2>&1 & echo $! >>" +
                                  shell_quoted(line_pids) + "; done; trap : HUP; echo ready; wait; wait",
                              true),
                       inherited};
        launch.open_files = c.open_files;
        launch.failing_calls = c.failing_calls;
        const auto start = std::chrono::steady_clock::now();
        double ready_after = 0;
        const Outcome outcome = run(launch, [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            ready_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Every probe counts hang-ups once it runs.
            for (const pid_t pid : pids_in(line_pids)) ASSERT_TRUE(wait_until_guarded(pid, SIGHUP, 10));
            kill(running.pid, SIGHUP);
            usleep(200 * 1000);
            kill(running.pid, SIGTERM);
        });
        // Each probe sleeps 20 s, the last from just before the line was
        // ready: half of that after it was ready is a bound that a busy
        // machine stays under, however long starting the processes took and
        // however many a stop must reach.
        expect_line_stopped(outcome, ready_after + 10);
        const std::vector<pid_t> spared = pids_in(inherited);
        EXPECT_EQ(spared.size(), static_cast<size_t>(c.inherited));
        int gone = 0;
        for (const pid_t pid : spared) {
            if (process_state(pid) == 0 || process_state(pid) == 'Z') ++gone;
            kill(pid, SIGKILL);
        }
        EXPECT_EQ(gone, 0) << "children given with shtime got the line's stop";
        const std::vector<pid_t> stopped = pids_in(line_pids);
        EXPECT_EQ(stopped.size(), static_cast<size_t>(c.line));
        // Those signalled by pid are not waited for, but end at once.
        const auto running_on = [&stopped] {
            int count = 0;
            for (const pid_t pid : stopped) {
                const char state = process_state(pid);
                if (state != 0 && state != 'Z' && command_name(pid) == "probe") ++count;
            }
            return count;
        };
        for (int tries = 0; tries < 100 && running_on() > 0; ++tries) usleep(50 * 1000);
        EXPECT_EQ(running_on(), 0) << "processes of the line ran on after shtime had exited";
        for (const pid_t pid : stopped) {
            if (command_name(pid) == "probe") kill(pid, SIGKILL);
        }
    }
}

// A process of the line that has become another user cannot be signalled by
// shtime: it is skipped and not waited for, and shtime reports once the
// shell, which the stop ended, has. Run as root: shtime as the user nobody,
// the line's probe a set-user-ID root copy that makes root its real user too.
TEST(ShtimeStops, ProcessThatBecameAnotherUserIsSkipped) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a process of another user needs a set-user-ID root file, made by root";
    }
    if (!kStaticBuild)
        GTEST_SKIP() << "the programs of this build need libraries that the user nobody may not reach";
    const Folder folder;
    const auto [timer, probe] = copies_for_another_user(folder, kShtime);
    ASSERT_FALSE(timer.empty());
    ASSERT_EQ(chmod(probe.c_str(), 04755), 0) << "test set-up: chmod u+s";
    // Behind a shell that waits on; and as the line itself, the shell having
    // become it, exiting 127 as a shell does that finds no command: a refused
    // signal must not make that look like a shell that never started.
    for (const std::string& line :
         {shell_quoted(probe) + " become-root ready sleep-ms 1500; :",
          "exec " + shell_quoted(probe) + " become-root ready sleep-ms 300 exit 127"}) {
        SCOPED_TRACE(line);
        Launch launch = launch_of(timer, {line});
        launch.user = 65534;
        const Outcome outcome = run(launch, [](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            kill(running.pid, SIGTERM);
        });
        ASSERT_EQ(outcome.out, "ready\n")
            << "test set-up: the probe never ran as root (nosuid?): " << outcome.err;
        EXPECT_EQ(exit_code(outcome.status), 0);
        const auto report = parse_report(outcome.err, Layout::kLine);
        ASSERT_TRUE(report) << outcome.err;
        EXPECT_LT(report->real, 1.5) << "shtime waited for a process it could not signal";
    }
}

// A backlog of queued signals costs shtime one look at its line, not one a
// signal. The backlog is made one by construction: shtime is stopped while
// the signals are queued, so that all of them wait when it goes on, however
// busy the machine. Its work on them is then measured against the machine's
// own pace, the sending: a signal passed on costs shtime about as much as
// sending it cost the test, a look at the line for each one many times more.
TEST(ShtimeStops, BacklogOfQueuedSignalsDoesNotHoldTheReportBack) {
    constexpr int kSignals = 20000;
    double sending = 0;
    double working = 0;
    int sent = 0;
    const Outcome outcome =
        run(launch_of(kShtime, {"@PROBE@ count RTMIN ready sleep-ms 300"}), [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            ASSERT_EQ(kill(running.pid, SIGSTOP), 0);
            for (char state; (state = process_state(running.pid)) != 'T'; usleep(100)) {
                ASSERT_TRUE(state != 0 && state != 'Z') << "test set-up: shtime ended before the backlog";
            }
            const auto start = std::chrono::steady_clock::now();
            for (; sent < kSignals; ++sent) {
                if (sigqueue(running.pid, SIGRTMIN, sigval{sent}) != 0) break;
            }
            const auto sent_all = std::chrono::steady_clock::now();
            sending = std::chrono::duration<double>(sent_all - start).count();
            kill(running.pid, SIGCONT);
            // Until shtime has ended, or the line has, which it must then report.
            for (char state; (state = process_state(running.pid)) != 'Z' && state != 0;) usleep(1000);
            working = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_all).count();
        });
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
    ASSERT_GT(sent, 1000) << "test set-up: the signals could not be queued";
    EXPECT_LT(working, 0.3 + 0.25 + 6 * sending)
        << "the backlog held the report back: " << sent << " signals sent in " << sending << " s";
}

// A process of the line that ignores the stop (a job started under nohup, or
// after trap '') is not waited for: shtime reports as soon as the rest of the
// line has ended, not when that process does. Also for a real-time signal,
// one of three ignored together (a hexadecimal digit e in /proc's mask).
TEST(ShtimeStops, ProcessThatIgnoresTheStopIsNotWaitedFor) {
    struct IgnoredCase {
        int signal_number;
        std::string ignored;  // what the job's trap ignores
    };
    const IgnoredCase cases[] = {
        {SIGTERM, "TERM"},
        {SIGHUP, "HUP"},
        {SIGRTMIN,
         std::to_string(SIGRTMIN) + " " + std::to_string(SIGRTMIN + 1) + " " + std::to_string(SIGRTMIN + 2)},
    };
    for (const IgnoredCase& c : cases) {
        const int signal_number = c.signal_number;
        SCOPED_TRACE(c.ignored);
        const std::string line = "(trap '' " + c.ignored +
                                 "; exec sleep 4) >/dev/null 2>&1 & echo $!; @PROBE@ ready sleep-ms 5000";
        pid_t ignoring = 0;
        const Outcome outcome = run(launch_of(kShtime, {line}), [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            ignoring = std::atoi(running.so_far->out.c_str());
            ASSERT_TRUE(ignoring > 0 && wait_until_guarded(ignoring, signal_number, 5))
                << "test set-up: the job does not ignore the stop";
            kill(running.pid, signal_number);
        });
        if (ignoring > 0) kill(ignoring, SIGKILL);
        EXPECT_EQ(exit_code(outcome.status), 0);
        const auto report = parse_report(outcome.err, Layout::kLine);
        ASSERT_TRUE(report) << outcome.err;
        EXPECT_LT(report->real, 2) << "shtime waited for a process that ignores the stop";
    }
}

// A process that catches the stop and ignores any further one while it
// shuts down (trap 'trap "" TERM; ...' TERM) is waited for: what counts is
// what it did with the stop when it came.
TEST(ShtimeStops, ProcessThatIgnoresTheStopOnceCaughtIsWaitedFor) {
    const Folder folder;
    const std::string mark = folder.path + "/mark";
    const std::string job =
        "trap 'trap \"\" TERM; sleep 1; echo done >" + shell_quoted(mark) + "; exit 0' TERM; sleep 10 & wait";
    const Outcome outcome =
        run(launch_of(kShtime, {"(" + job + ") >/dev/null 2>&1 & @PROBE@ ready sleep-ms 5000"}),
            [](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                kill(running.pid, SIGTERM);
            });
    expect_server_shut_down(outcome, mark);
}

// A process that /proc lists for the line but that is no longer the one
// listed, since its parent is another, is not signalled, and the descriptor
// opened to check it is closed again, however often shtime looks; where the
// system has no pid descriptors too. Here a fake /proc shows shtime as itself
// and a bystander, no child of shtime, as its child whose parent is another.
TEST(ShtimeStops, ProcessThatIsNoLongerTheOneListedIsNotSignalled) {
    if (const auto reason = no_mount_namespaces()) GTEST_SKIP() << *reason;
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizer runtime of this build reads /proc itself, and warns";
    // The shell becomes shtime, so its own pid is shtime's.
    const std::string fake =
        fake_proc_with_a_bystander("Name:\\tshtime\\nNSpid:\\t'$$'\\n",
                                   "S 1234567 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12345") +
        "exec \"$0\" \"$1\"";
    for (const bool pid_descriptors : {true, false}) {
        SCOPED_TRACE(pid_descriptors ? "with pid descriptors" : "without pid descriptors");
        Launch launch;
        launch.argv = {"/usr/bin/unshare",
                       "--mount",
                       "/bin/sh",
                       "-c",
                       fake,
                       kShtime,
                       expand("@PROBE@ ready sleep-ms 1000", true)};
        if (!pid_descriptors) launch.failing_calls = {{SYS_pidfd_open, ENOSYS}};
        pid_t bystander = 0;
        const Outcome outcome = run(launch, [&bystander](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            bystander = std::atoi(running.so_far->out.c_str());
            const size_t before = open_descriptors(running.pid);
            for (int sent = 0; sent < 50; ++sent) {
                kill(running.pid, SIGTERM);
                usleep(2 * 1000);
            }
            usleep(100 * 1000);
            EXPECT_LE(open_descriptors(running.pid), before) << "a descriptor stayed open for each look";
        });
        ASSERT_GT(bystander, 0) << outcome.out;
        const char state = process_state(bystander);
        EXPECT_TRUE(state != 0 && state != 'Z') << "the bystander got the stop";
        kill(bystander, SIGKILL);
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
    }
}

// A program whose file name holds ") " (as what /proc shows of it does, among
// the fields that follow) is still found to be the line's, and gets the stop.
TEST(ShtimeStops, ProgramWhoseNameHoldsAClosingParenthesisGetsTheStop) {
    const Folder folder;
    const std::string program = folder.path + "/x) y";
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(kProbe, program, error)) << "test set-up: " << error.message();
    const Outcome outcome = shtime_signalled_when_ready(
        "trap : TERM; " + shell_quoted(program) + " count TERM ready sleep-ms 300 seen TERM; :", SIGTERM);
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "ready\nseen TERM 1\n");
    EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
}

// While shtime waits for the processes that a stop went to, once the shell
// has ended: a further stop reaches them (here one that ends at its second
// terminate, also once someone has stopped it), a window change between
// neither reaches them nor cuts the wait short, and an
// interrupt from a process, which shtime does not pass on, does not cut a
// server's clean shutdown short.
TEST(ShtimeStops, WhileTheStoppedAreWaitedForOnlyAFurtherStopReachesThem) {
    const Outcome twice =
        run(launch_of(kShtime, {"@PROBE@ tell WINCH exit-at TERM 2 ready sleep-ms 5000; :"}),
            [](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                const std::vector<pid_t> shell = children_of(running.pid);
                ASSERT_EQ(shell.size(), 1u) << "shtime has no shell";
                const std::vector<pid_t> probe = children_of(shell[0]);
                ASSERT_EQ(probe.size(), 1u) << "the shell has no probe";
                kill(running.pid, SIGTERM);
                usleep(200 * 1000);
                kill(running.pid, SIGWINCH);
                // Someone stops the process that shtime waits for: the further
                // stop continues it, and it acts on it.
                kill(probe[0], SIGSTOP);
                usleep(200 * 1000);
                kill(running.pid, SIGTERM);
            });
    EXPECT_EQ(exit_code(twice.status), 0);
    EXPECT_EQ(twice.out, "ready\nended TERM\n");
    const auto report = parse_report(twice.err, Layout::kLine);
    ASSERT_TRUE(report) << twice.err;
    EXPECT_GE(report->real, 0.4) << "shtime reported before the second terminate";
    EXPECT_LT(report->real, 4) << "the second terminate did not reach the line";

    const Folder folder;
    const std::string mark = folder.path + "/mark";
    const Outcome served =
        run(launch_of(kShtime, {expand("@PROBE@ serve ", true) + shell_quoted(mark) + "; :"}),
            [](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                kill(running.pid, SIGTERM);
                usleep(100 * 1000);
                kill(running.pid, SIGINT);
            });
    expect_server_shut_down(served, mark);
}

// Each process is held by one descriptor however many stops it gets, and the
// processes of one batch of signals are held afresh in the next: a stop that
// follows a window change 200 ms later arrives, and so does every one of a
// hundred queued stops after it, which leave two descriptors more open than
// before the first stop: the process's, and the one that watches every
// waited process's.
TEST(ShtimeStops, EachProcessIsHeldOnceHoweverManyStops) {
    constexpr int kStops = 100;
    const Outcome outcome =
        run(launch_of(kShtime,
                      {"exec @PROBE@ count WINCH count RTMIN ready sleep-ms 1500 seen WINCH seen RTMIN"}),
            [](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                const size_t before = open_descriptors(running.pid);
                kill(running.pid, SIGWINCH);
                usleep(200 * 1000);
                for (int sent = 0; sent <= kStops; ++sent) {
                    sigqueue(running.pid, SIGRTMIN, sigval{sent});
                    usleep(2 * 1000);
                }
                usleep(100 * 1000);
                EXPECT_LE(open_descriptors(running.pid), before + 2) << "a descriptor for each stop";
            });
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_EQ(outcome.out, "ready\nseen WINCH 1\nseen RTMIN " + std::to_string(kStops + 1) + "\n");
}

// The orphans that the line leaves while it runs are reaped while it runs,
// by a shtime that made itself a child subreaper and by one that was one
// already (a service manager's child, say), whatever it was given of the
// signal that an earlier design reaped on, and as the first process of a
// pid namespace whose /proc is the outer one, or an empty one: each of them
// is gone, not a zombie, soon after it has ended. Each orphan writes its own
// pid as the outer /proc numbers it.
TEST(ShtimeReaper, OrphansAreReapedWhileTheLineRuns) {
    enum class Where { kAlone, kFirstProcess, kFirstProcessWithoutProc };
    struct OrphansCase {
        std::string name;
        Where where;
        std::vector<std::string> before;  // what runs shtime, before its path
        std::vector<int> ignored;
        std::vector<int> blocked;
    };
    const OrphansCase cases[] = {
        {"made a child subreaper", Where::kAlone, {}, {}, {}},
        {"a child subreaper already", Where::kAlone, {kProbe, "subreaper-exec"}, {}, {}},
        {"given urgent data ignored", Where::kAlone, {}, {SIGURG}, {}},
        {"given urgent data blocked", Where::kAlone, {}, {}, {SIGURG}},
        {"first process, the outer /proc",
         Where::kFirstProcess,
         {"/usr/bin/unshare", "--pid", "--fork"},
         {},
         {}},
        {"first process, an empty /proc", Where::kFirstProcessWithoutProc, {}, {}, {}},
    };
    for (const OrphansCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.where != Where::kAlone) {
            if (const auto reason = no_pid_namespaces()) {
                std::printf("row skipped (%s): %s\n", c.name.c_str(), reason->c_str());
                continue;
            }
        }
        if (c.where == Where::kFirstProcessWithoutProc) {
            if (const auto reason = no_mount_namespaces()) {
                std::printf("row skipped (%s): %s\n", c.name.c_str(), reason->c_str());
                continue;
            }
            if (kSanitizerBuild) {
                std::printf("row skipped (%s): the sanitizer runtime reads /proc itself\n", c.name.c_str());
                continue;
            }
        }
        const Folder folder;
        const std::string orphans = folder.path + "/orphans";
        // Where the orphans find the outer /proc: a folder it is bound to
        // before an empty one is mounted in its place.
        const std::string outer =
            c.where == Where::kFirstProcessWithoutProc ? folder.path + "/outer" : "/proc";
        const std::string orphan = "cut -d' ' -f4 " + shell_quoted(outer) + "/self/stat >>" +
                                   shell_quoted(orphans) + "; exec " + shell_quoted(kProbe) + " exit 0";
        Launch launch = launch_of(kShtime, {"for i in $(seq 20); do (sh -c " + shell_quoted(orphan) +
                                            " &); done; @PROBE@ ready sleep-ms 8000"});
        launch.argv.insert(launch.argv.begin(), c.before.begin(), c.before.end());
        if (c.where == Where::kFirstProcessWithoutProc) {
            launch.argv.insert(launch.argv.begin(),
                               {"/usr/bin/unshare", "--mount", "--pid", "--fork", "/bin/sh", "-c",
                                "mkdir \"$2\" && mount --bind /proc \"$2\" && mount -t tmpfs none /proc && "
                                "exec \"$0\" \"$1\""});
            launch.argv.push_back(outer);
        }
        launch.ignored_signals = c.ignored;
        launch.blocked_signals = c.blocked;
        std::vector<pid_t> left;
        const Outcome outcome = run(launch, [&](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            std::vector<pid_t> pids;
            for (int tries = 0; tries < 1000 && (pids = pids_in(orphans)).size() < 20; ++tries)
                usleep(10 * 1000);
            EXPECT_EQ(pids.size(), 20u);
            const auto gone = [](pid_t pid) { return process_state(pid) == 0; };
            for (int tries = 0; tries < 500 && !std::all_of(pids.begin(), pids.end(), gone); ++tries) {
                usleep(10 * 1000);
            }
            std::copy_if(pids.begin(), pids.end(), std::back_inserter(left),
                         [](pid_t pid) { return process_state(pid) == 'Z'; });
            kill(c.where == Where::kAlone ? running.pid : children_of(running.pid).at(0), SIGTERM);
        });
        EXPECT_TRUE(left.empty()) << left.size() << " orphans were left unreaped";
        EXPECT_EQ(exit_code(outcome.status), c.where == Where::kFirstProcessWithoutProc ? 128 + SIGTERM : 0);
        if (c.where != Where::kFirstProcessWithoutProc) {
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        }
    }
}

// Orphans reaped as they end leave room for more: a line run by a user who
// may have 60 processes starts 300 short-lived orphans, 20 at a time, and
// none of its forks fails, whatever shtime was given of the signal that an
// earlier design reaped on. The user is one of the test's own, which no other
// process has, as root alone can arrange.
TEST(ShtimeReaper, ReapedOrphansLeaveRoomUnderAProcessLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "a user of the test's own needs root";
    if (!kStaticBuild)
        GTEST_SKIP() << "the programs of this build need libraries that another user may not reach";
    constexpr uid_t kUser = 64123;
    const Folder folder;
    const auto [timer, probe] = copies_for_another_user(folder, kShtime);
    ASSERT_FALSE(timer.empty());
    Launch launch = launch_of(timer, {"failed=0; for batch in $(seq 15); do for i in $(seq 20); do (" +
                                      shell_quoted(probe) + " exit 0 &) || failed=$((failed + 1)); done; " +
                                      shell_quoted(probe) + " sleep-ms 100; done; echo failed $failed"});
    launch.user = kUser;
    launch.processes = 60;
    launch.ignored_signals = {SIGURG};
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.out, "failed 0\n") << outcome.err;
    EXPECT_EQ(exit_code(outcome.status), 0);
    EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
}

// A background job whose shell has gone never holds the report back, in an
// ordinary run, where it comes to shtime, nor as the first process of a pid
// namespace, where it would be reaped.
TEST(ShtimeReaper, BackgroundOrphanNeverHoldsTheReport) {
    for (const bool first_process : {false, true}) {
        SCOPED_TRACE(first_process ? "first process" : "ordinary run");
        Launch launch = launch_of(kShtime, {"(sleep 3 >/dev/null 2>&1 &); true"});
        if (first_process) {
            if (const auto reason = no_pid_namespaces()) {
                std::printf("row skipped (first process): %s\n", reason->c_str());
                continue;
            }
            launch.argv.insert(launch.argv.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = run(launch);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        EXPECT_LT(spent.count(), 2) << "shtime waited for the orphan";
    }
}

// As the first process of a pid namespace, shtime reports as soon as the line
// has ended: the thread that reaps is woken at once, not after the while it
// otherwise waits (50 ms). Here the shell kills itself with a stop, so the
// line's thread looks for the rest of the line after the shell's end, while
// the reaping thread, woken by that end, waits again. The machine's pace is
// a line that ends by itself, run in turn with it: the best of five runs of
// each differ by well under that while.
TEST(ShtimeReaper, FirstProcessReportsAsTheLineEnds) {
    if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
    const auto best_of = [](const std::string& line, double& best) {
        Launch launch = launch_of(kShtime, {line});
        launch.argv.insert(launch.argv.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), 0);
        const auto report = parse_report(outcome.err, Layout::kLine);
        ASSERT_TRUE(report) << outcome.err;
        best = std::min(best, report->real);
    };
    double stopped = 1;
    double ended = 1;
    for (int round = 0; round < 5; ++round) {
        best_of("kill -TERM $$", stopped);
        best_of("exit 0", ended);
    }
    EXPECT_LT(stopped, ended + 0.03) << "the reaping thread woke late";
}

// A stop that shtime never got holds nothing back: once the shell has ended,
// by a stop it sent itself, a fault, a limit, or a stranger's stop to the
// shell alone, shtime reports at once, whatever the shell left running.
TEST(ShtimeLine, StopThatShtimeNeverGotHoldsNothingBack) {
    struct EndCase {
        std::string name;
        std::string line;  // after the background job that outlives the shell
        bool stop_the_shell;
    };
    const EndCase cases[] = {
        {"the shell stops itself", "kill -TERM $$", false},
        {"the shell aborts", "ulimit -c 0; kill -ABRT $$", false},
        {"a limit of processor time", "ulimit -c 0; ulimit -St 1; while :; do :; done", false},
        {"a stranger stops the shell", "sleep 60 >/dev/null 2>&1", true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome =
            run(launch_of(kShtime, {"sleep 60 >/dev/null 2>&1 & " + c.line}), [&c](Running& running) {
                if (!c.stop_the_shell) return;
                std::vector<pid_t> shell;
                for (int tries = 0; tries < 500; ++tries) {
                    shell = children_of(running.pid);
                    if (shell.size() == 1 && children_of(shell[0]).size() == 2) break;
                    usleep(10 * 1000);
                }
                ASSERT_EQ(shell.size(), 1u) << "shtime has no shell";
                ASSERT_EQ(children_of(shell[0]).size(), 2u) << "test set-up: the shell has not started both";
                kill(shell[0], SIGTERM);
            });
        // A second of processor time takes far longer on a busy machine; the
        // job the shell leaves sleeps for a minute.
        expect_line_stopped(outcome, 45);
    }
}

// A stop that cannot end a process of the line is not waited for: here the
// first process of a pid namespace of its own, whose terminate is at its
// default, which the kernel then drops.
TEST(ShtimeLine, ProcessThatTheStopCannotEndIsNotWaitedFor) {
    if (const auto reason = no_pid_namespaces()) GTEST_SKIP() << *reason;
    // unshare without --fork: the shell it starts is of the outer namespace,
    // and its first child is the new one's first process.
    const Outcome outcome =
        run(launch_of(kShtime, {"unshare --pid sh -c " +
                                shell_quoted(expand("@PROBE@ ready sleep-ms 5000 & wait", true)) + "; :"}),
            [](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                kill(running.pid, SIGTERM);
            });
    expect_line_stopped(outcome);
}

// A child subreaper gets the orphans of every descendant. shtime adopts none
// where it was given children (background jobs of what started it): an
// orphan of theirs is no process of the line, and a stop leaves it alone.
TEST(ShtimeLine, OrphanOfAChildShtimeWasGivenIsLeftAlone) {
    const Folder folder;
    const std::string pid_file = folder.path + "/orphan";
    const std::string job = expand("@PROBE@ sleep-ms 20000 >/dev/null 2>&1 & echo $! >", true) +
                            shell_quoted(pid_file) + "; sleep 0.3";
    Launch launch;
    launch.argv = {"/bin/sh", "-c",
                   "(" + job + ") & exec " + shell_quoted(kShtime) + " " +
                       shell_quoted(expand("sleep 0.6; @PROBE@ ready sleep-ms 5000", true))};
    const Outcome outcome = run(launch, [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        kill(running.pid, SIGTERM);
    });
    expect_line_stopped(outcome);
    const std::vector<pid_t> orphan = pids_in(pid_file);
    ASSERT_EQ(orphan.size(), 1u) << "test set-up: the job wrote no pid";
    const char state = process_state(orphan[0]);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the stop reached an orphan of a child shtime was given";
    kill(orphan[0], SIGKILL);
}

// Signals queued to shtime's first thread alone (rt_tgsigqueueinfo to its
// pid) reach the line at once and with their values, in an ordinary run and
// as the first process of a pid namespace.
TEST(ShtimeLine, SignalsToTheFirstThreadAloneGoOnAtOnce) {
    constexpr int kQueued = 200;
    for (const bool first_process : {false, true}) {
        SCOPED_TRACE(first_process ? "first process" : "ordinary run");
        Launch launch =
            launch_of(kShtime, {"exec @PROBE@ count RTMIN ready sleep-ms 1500 seen RTMIN seen-value RTMIN"});
        if (first_process) {
            if (const auto reason = no_pid_namespaces()) {
                std::printf("row skipped (first process): %s\n", reason->c_str());
                continue;
            }
            launch.argv.insert(launch.argv.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
        }
        const Outcome outcome = run(launch, [first_process](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            const pid_t shtime = first_process ? children_of(running.pid).at(0) : running.pid;
            for (int value = 0; value < kQueued; ++value) {
                siginfo_t info{};
                info.si_signo = SIGRTMIN;
                info.si_code = SI_QUEUE;
                info.si_pid = getpid();
                info.si_uid = getuid();
                info.si_value.sival_int = value;
                ASSERT_EQ(syscall(SYS_rt_tgsigqueueinfo, shtime, shtime, SIGRTMIN, &info), 0);
            }
        });
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_EQ(outcome.out, "ready\nseen RTMIN " + std::to_string(kQueued) + "\nvalue RTMIN " +
                                   std::to_string(kQueued - 1) + " queued\n");
    }
}

// A stop that comes as soon as shtime can take it, mostly before its shell is
// there, waits for the shell and reaches it: the line ends at once, and
// shtime reports. Twenty runs, each stop sent the moment shtime holds it back.
TEST(ShtimeLine, StopAsTheShellStartsReachesIt) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        const Outcome outcome = run(launch_of(kShtime, {"@PROBE@ sleep-ms 5000; :"}), [](Running& running) {
            ASSERT_TRUE(wait_until_guarded(running.pid, SIGTERM, 10, std::chrono::microseconds(0)));
            kill(running.pid, SIGTERM);
        });
        expect_line_stopped(outcome, 2);
    }
}

// A soft limit of open files too low for shtime's own descriptors is raised
// for them alone, where the hard one allows: the shell still inherits the
// limit shtime was given, and a stop still reaches the line and is reported.
// The limit leaves one descriptor free past those shtime inherits (the
// highest the shell shows is the pipe of the substitution that asks, closed
// at once): room for the shell to start, too little for shtime's own, or for
// reading /proc, or for finding who sent the stop.
TEST(ShtimeLine, LowLimitOfOpenFilesStillStopsTheLine) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 64) GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
    Launch launch;
    launch.argv = {"/bin/sh", "-c",
                   "n=$(($(ls /proc/$$/fd | sort -n | tail -n 1) + 1)); echo $n; ulimit -Sn $n; exec " +
                       shell_quoted(kShtime) + " " +
                       shell_quoted(expand("ulimit -Sn; @PROBE@ ready sleep-ms 5000; :", true))};
    const Outcome outcome = run(launch, [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        usleep(300 * 1000);
        kill(running.pid, SIGTERM);
    });
    const std::string::size_type first_end = outcome.out.find('\n');
    ASSERT_NE(first_end, std::string::npos) << outcome.out;
    const std::string limit = outcome.out.substr(0, first_end + 1);
    EXPECT_EQ(outcome.out, limit + limit + "ready\n") << "the shell inherited another limit";
    expect_line_stopped(outcome);
}

// Waiting by pid, where the system has no pid descriptors, backs off: shtime
// sleeps through most of a 2 s shutdown of 300 processes (under a tenth of a
// second of processor time in a second of it), and ends within a second or
// so of the last one's end, as this test sees both.
TEST(ShtimeLine, WaitingByPidSleeps) {
    constexpr int kProcesses = 300;
    const Folder folder;
    const std::string pid_file = folder.path + "/servers";
    const std::string server = "trap 'sleep 2; exit 0' TERM; sleep 30 & wait";
    Launch launch = launch_of(
        kShtime, {"for i in $(seq " + std::to_string(kProcesses) + "); do sh -c " + shell_quoted(server) +
                  " & echo $! >>" + shell_quoted(pid_file) + "; done; @PROBE@ ready sleep-ms 30000"});
    launch.failing_calls = {{SYS_pidfd_open, ENOSYS}};
    add_sanitizer_option(launch, "detect_leaks=0");
    double busy = 0;
    double after_the_last = 0;
    const Outcome outcome = run(launch, [&](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        const std::vector<pid_t> servers = pids_in(pid_file);
        ASSERT_EQ(servers.size(), static_cast<size_t>(kProcesses)) << "test set-up: the servers' pids";
        kill(running.pid, SIGTERM);
        // The processor time of shtime alone, from half a second into the
        // wait to a second later.
        usleep(500 * 1000);
        const double before = processor_seconds_of(running.pid);
        usleep(1000 * 1000);
        busy = processor_seconds_of(running.pid) - before;
        const auto ended = [](pid_t pid) {
            const char state = process_state(pid);
            return state == 0 || state == 'Z';
        };
        while (!std::all_of(servers.begin(), servers.end(), ended)) usleep(5 * 1000);
        const auto last_end = std::chrono::steady_clock::now();
        while (!ended(running.pid)) usleep(5 * 1000);
        after_the_last = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_end).count();
    });
    EXPECT_LT(busy, 0.1) << "shtime looked at the processes it waits for all the while";
    EXPECT_LT(after_the_last, 1.5) << "shtime ended long after the last of the processes it waited for";
    EXPECT_EQ(exit_code(outcome.status), 0);
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_GE(report->real, 2) << "shtime did not wait for the shutdown";
}

TEST(ShtimePassThrough, StandardInputReachesTheCommand) { expect_input_passes_through(kShtime); }

}  // namespace
