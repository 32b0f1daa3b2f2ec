// End-to-end tests of the direct timer, run by its absolute path.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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

TEST(TimeFailures, FileWithoutExecutePermissionGives126) {
    char path[] = "/tmp/timer-test-noexec-XXXXXX";
    close(mkstemp(path));
    chmod(path, 0644);
    for (const ErrorSink sink : {ErrorSink::kPipe, ErrorSink::kFile}) {
        check({{path}, 126, "", std::string(path) + ": Permission denied\n", Layout::kLine}, sink);
    }
    unlink(path);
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
        launch.failing_call = c.call;
        // The leak check at exit waits for a helper of its own, which the
        // filter would make fail too.
        launch.set_env.push_back("ASAN_OPTIONS=detect_leaks=0");
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
}

// A standard error that fails loses the report and never the exit status.
TEST(TimeFailures, FailingStandardErrorKeepsTheExitStatus) {
    const Case cases[] = {
        {{"true"}, 0, "", "", Layout::kNone},
        {{"-l", "false"}, 1, "", "", Layout::kNone},
        {{"-p", "--", "sh", "-c", "exit 7"}, 7, "", "", Layout::kNone},
        {{"-x", "true"}, 1, "", "", Layout::kNone},
        {{"nosuchprogram-4711"}, 127, "", "", Layout::kNone},
        {{"--", "sh", "-c", "kill -9 $$"}, 1, "", "", Layout::kNone},
        {{"@PROBE@", "ready"}, 0, "ready\n", "", Layout::kNone},
    };
    for (const ErrorSink sink : {ErrorSink::kClosed, ErrorSink::kBrokenPipe}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(trace_of(c) + (sink == ErrorSink::kClosed ? " 2>&-" : " 2>|gone"));
            check(c, sink);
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
    EXPECT_EQ(outcome.packets.back().size(), 27u);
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

// The command starts with the dispositions the timer inherited, whatever the
// timer does with them for itself.
TEST(TimeSignals, CommandInheritsTheTimersDispositions) {
    struct DispositionCase {
        std::vector<int> ignored;
        ErrorSink sink;
        std::string expected;
    };
    const DispositionCase cases[] = {
        {{}, ErrorSink::kPipe, "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl\n"},
        {{SIGINT, SIGQUIT, SIGPIPE, SIGCHLD}, ErrorSink::kPipe, "INT=ign QUIT=ign PIPE=ign CHLD=ign\n"},
        {{SIGCHLD}, ErrorSink::kPipe, "INT=dfl QUIT=dfl PIPE=dfl CHLD=ign\n"},
        {{}, ErrorSink::kBrokenPipe, "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl\n"},
        {{}, ErrorSink::kClosed, "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl\n"},
    };
    for (const DispositionCase& c : cases) {
        SCOPED_TRACE(c.expected);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"@PROBE@", "signals"}, {"-l", "@PROBE@", "signals"}}) {
            Launch launch = launch_of(kTime, args);
            launch.ignored_signals = c.ignored;
            launch.error_sink = c.sink;
            const Outcome outcome = run(launch);
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_EQ(outcome.out, c.expected);
        }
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
        const Outcome outcome = run(launch_of("/bin/sh", {"-c", c.args[0]}));
        EXPECT_EQ(exit_code(outcome.status), c.status);
        const auto report = parse_report(outcome.err, c.layout);
        ASSERT_TRUE(report) << outcome.err;
        if (c.layout == Layout::kLineList) {
            EXPECT_GE(report->rows[0], 16 * 1024);
        }
    }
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

TEST(TimeUsage, MaximumResidentSetSizeFitsTheMemoryTheCommandTouched) {
    const Outcome outcome = run(launch_of(kTime, {"-l", "@PROBE@", "touch", "64"}));
    EXPECT_EQ(exit_code(outcome.status), 0);
    const auto report = parse_report(outcome.err, Layout::kLineList);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_GE(report->rows[0], 64 * 1024);
    EXPECT_LE(report->rows[0], 96 * 1024);
}

}  // namespace
