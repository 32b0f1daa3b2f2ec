// End-to-end cases that both timers must pass alike, each run by its
// absolute path.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

const std::string* const kTimers[] = {&kTime, &kShtime};

std::string name_of(const std::string& timer) { return timer == kTime ? "time" : "shtime"; }

// The command starts with the dispositions the timer inherited, whatever the
// timer does with them for itself. Under shtime the shell stands between, and
// it sets child exits back to their default for its commands.
TEST(Timers, CommandInheritsTheDispositions) {
    struct DispositionCase {
        std::vector<int> ignored;
        ErrorSink sink;
        std::string time_out;
        std::string shtime_out;
    };
    const std::string all_default = "INT=dfl QUIT=dfl PIPE=dfl CHLD=dfl HUP=dfl TERM=dfl\n";
    const DispositionCase cases[] = {
        {{}, ErrorSink::kPipe, all_default, all_default},
        {{SIGINT, SIGQUIT, SIGPIPE, SIGCHLD, SIGHUP, SIGTERM},
         ErrorSink::kPipe,
         "INT=ign QUIT=ign PIPE=ign CHLD=ign HUP=ign TERM=ign\n",
         "INT=ign QUIT=ign PIPE=ign CHLD=dfl HUP=ign TERM=ign\n"},
        {{SIGCHLD}, ErrorSink::kPipe, "INT=dfl QUIT=dfl PIPE=dfl CHLD=ign HUP=dfl TERM=dfl\n", all_default},
        {{}, ErrorSink::kBrokenPipe, all_default, all_default},
        {{}, ErrorSink::kClosed, all_default, all_default},
    };
    for (const std::string* timer : kTimers) {
        for (const DispositionCase& c : cases) {
            for (const char* list : {"", "-l"}) {
                SCOPED_TRACE(name_of(*timer) + " " + list + " " + c.time_out);
                std::vector<std::string> args = {"@PROBE@", "signals"};
                if (*list != '\0') args.insert(args.begin(), list);
                Launch launch = launch_of(*timer, args);
                launch.ignored_signals = c.ignored;
                launch.error_sink = c.sink;
                const Outcome outcome = run(launch);
                EXPECT_EQ(exit_code(outcome.status), 0);
                EXPECT_EQ(outcome.out, *timer == kTime ? c.time_out : c.shtime_out);
            }
        }
    }
}

// The timer's interval lies inside the test's own around it, and covers the
// command's sleep. Ten short runs, so that a second gained or lost at a
// boundary of the microseconds shows in some of them.
TEST(Timers, RealTimeLiesBetweenTheCommandsSleepAndTheTestsClock) {
    for (const std::string* timer : kTimers) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(name_of(*timer) + " round " + std::to_string(round));
            const auto start = std::chrono::steady_clock::now();
            const Outcome outcome = run(launch_of(*timer, {"-p", "@PROBE@", "sleep-ms", "50"}));
            const std::chrono::duration<double> around = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(exit_code(outcome.status), 0);
            const auto report = parse_report(outcome.err, Layout::kLines);
            ASSERT_TRUE(report) << outcome.err;
            EXPECT_GE(hundredths(report->real), 5) << outcome.err;
            EXPECT_LE(report->real, around.count()) << outcome.err;
        }
    }
}

// A timer blocks in the kernel while its command runs: the processor time of
// the timer and its command together, around a command that sleeps for a
// second, stays a small part of that second; also shtime's as the first
// process of a pid namespace, which reaps beside the line. The bound is
// generous, for a loaded machine; this is no measure of speed.
TEST(Timers, WaitingForTheCommandTakesNoProcessorTime) {
    for (const std::string* timer : kTimers) {
        for (const bool first_process : {false, true}) {
            if (first_process && *timer == kTime) continue;
            SCOPED_TRACE(name_of(*timer) + (first_process ? " as the first process" : ""));
            Launch launch = *timer == kTime ? launch_of(kTime, {"@PROBE@", "sleep-ms", "1000"})
                                            : launch_of(kShtime, {"@PROBE@ sleep-ms 1000"});
            if (first_process) {
                if (const auto reason = no_pid_namespaces()) {
                    std::printf("row skipped (first process): %s\n", reason->c_str());
                    continue;
                }
                launch.argv.insert(launch.argv.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
            }
            const Outcome outcome = run(launch);
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
            EXPECT_LT(processor_seconds(outcome.usage), 0.25);
        }
    }
}

// The timer's command, or shtime's line (with its shell kept by a trap, and
// the probe's path quoted as shell syntax).
Launch launch_of_probe(const std::string& timer, const std::string& steps, int trapped) {
    if (timer == kTime) {
        std::vector<std::string> args;
        std::string word;
        for (const char c : steps + " ") {
            if (c != ' ') {
                word += c;
            } else if (!word.empty()) {
                args.push_back(word);
                word.clear();
            }
        }
        return launch_of(kTime, args);
    }
    return launch_of(kShtime, {"trap : " + std::to_string(trapped) + "; " + steps + "; :"});
}

// What a process sends the timer alone goes on as it was sent: a value queued
// with the signal comes with it, from the timer, and every fault signal (a
// watchdog's abort, say) is passed on like any other stop, also one queued
// with a code of the sender's choice, which only a process can give it (a
// message queue's, whose value goes on too); one sent to the timer's first
// thread alone (tgkill) goes on as by kill.
TEST(Timers, SignalGoesOnAsItWasSent) {
    struct SentCase {
        std::string name;
        int signal_number;
        int code;          // SI_USER for kill, SI_QUEUE for sigqueue, or another given to rt_sigqueueinfo
        std::string seen;  // what the probe writes after "ready"
    };
    const SentCase cases[] = {
        {"RTMIN", SIGRTMIN, SI_QUEUE, "value RTMIN 42 queued\n"},
        {"USR1", SIGUSR1, SI_QUEUE, "value USR1 42 queued\n"},
        {"ABRT", SIGABRT, SI_USER, "seen ABRT 1\n"},
        {"ABRT", SIGABRT, SI_MESGQ, "seen ABRT 1\n"},
        {"RTMIN", SIGRTMIN, SI_MESGQ, "value RTMIN 42 queued\n"},
        {"USR1", SIGUSR1, SI_TKILL, "seen USR1 1\n"},
        {"SEGV", SIGSEGV, SI_USER, "seen SEGV 1\n"},
        {"BUS", SIGBUS, SI_USER, "seen BUS 1\n"},
        {"FPE", SIGFPE, SI_USER, "seen FPE 1\n"},
        {"ILL", SIGILL, SI_USER, "seen ILL 1\n"},
        {"TRAP", SIGTRAP, SI_USER, "seen TRAP 1\n"},
        {"SYS", SIGSYS, SI_USER, "seen SYS 1\n"},
    };
    for (const std::string* timer : kTimers) {
        for (const SentCase& c : cases) {
            SCOPED_TRACE(name_of(*timer) + " " + c.name + " code " + std::to_string(c.code));
            const bool valued = c.code == SI_QUEUE || c.seen.rfind("value", 0) == 0;
            const std::string seen = c.code == SI_QUEUE ? "seen-value " + c.name + " seen-sender " + c.name
                                     : valued           ? "seen-value " + c.name
                                                        : "seen " + c.name;
            const Launch launch = launch_of_probe(
                *timer, "@PROBE@ count " + c.name + " ready sleep-ms 300 " + seen, c.signal_number);
            pid_t timer_pid = 0;
            const Outcome outcome = run(launch, [&](Running& running) {
                timer_pid = running.pid;
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                if (c.code == SI_QUEUE) {
                    sigqueue(running.pid, c.signal_number, sigval{42});
                } else if (c.code == SI_USER) {
                    kill(running.pid, c.signal_number);
                } else if (c.code == SI_TKILL) {
                    ASSERT_EQ(syscall(SYS_tgkill, running.pid, running.pid, c.signal_number), 0);
                } else {
                    siginfo_t info{};
                    info.si_signo = c.signal_number;
                    info.si_code = c.code;
                    info.si_pid = getpid();
                    info.si_uid = getuid();
                    info.si_value.sival_int = 42;
                    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, running.pid, c.signal_number, &info), 0);
                }
            });
            EXPECT_EQ(exit_code(outcome.status), 0);
            const std::string sender =
                c.code == SI_QUEUE ? "sender " + c.name + " " + std::to_string(timer_pid) + "\n" : "";
            EXPECT_EQ(outcome.out, "ready\n" + c.seen + sender);
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        }
    }
}

// The timer's command, or shtime's line as its shell's own process (exec),
// from probe steps.
Launch launch_of_command(const std::string& timer, const std::string& steps) {
    return timer == kTime ? launch_of_probe(kTime, steps, 0) : launch_of(kShtime, {"exec " + steps});
}

// What each timer reports of a command that a stop ended: time says so and
// exits 1, shtime exits 0; both report well before the command's own end.
void expect_ended_by_the_stop(const std::string& timer, const Outcome& outcome) {
    if (timer == kTime) {
        expect_ended_by_a_signal_within(outcome, 4);
    } else {
        expect_line_stopped(outcome);
    }
}

// The two signals that the C library keeps for itself, below its first
// real-time signal, can still be sent by a process: neither ends the timer
// without a report. time passes each on, and it ends the command. Under
// shtime the line meets the disposition that the C library's system started
// the shell with: some releases start it with both ignored, and the line
// runs to its end; others leave them at their default, and the line ends of
// it at once. The line itself says which it was given.
TEST(Timers, TheLibrarysOwnSignalsNeverEndTheTimer) {
    for (const std::string* timer : kTimers) {
        for (const int signal_number : {32, 33}) {
            SCOPED_TRACE(name_of(*timer) + " signal " + std::to_string(signal_number));
            const std::string number = std::to_string(signal_number);
            const Outcome outcome =
                run(launch_of_command(*timer, "@PROBE@ ignores " + number + " ready sleep-ms 300 ready"),
                    [&](Running& running) {
                        ASSERT_TRUE(running.wait_for_output("ready\n"));
                        kill(running.pid, signal_number);
                    });
            if (*timer == kTime) {
                expect_ended_by_the_stop(*timer, outcome);
                continue;
            }
            EXPECT_EQ(exit_code(outcome.status), 0);
            const auto report = parse_report(outcome.err, Layout::kLine);
            ASSERT_TRUE(report) << outcome.err;
            const std::string given = "ignores " + number + " ";
            ASSERT_EQ(outcome.out.rfind(given, 0), 0u) << outcome.out;
            if (outcome.out.rfind(given + "yes\n", 0) == 0) {
                EXPECT_EQ(outcome.out, given + "yes\nready\nready\n");
                EXPECT_GE(report->real, 0.3);
            } else {
                EXPECT_EQ(outcome.out, given + "no\nready\n")
                    << "the line outlived a signal it was given at its default";
            }
        }
    }
}

// A command that is stopped when a stop comes acts on it all the same: the
// timer continues it after passing the stop on, as a service manager does.
// Only after a signal that asks it to end: a job stopped on purpose stays
// stopped through a user signal or a queued real-time one passed on before,
// and through the C library's own two, given ignored.
TEST(Timers, StoppedCommandActsOnAStop) {
    for (const std::string* timer : kTimers) {
        SCOPED_TRACE(name_of(*timer));
        Launch launch = launch_of_command(*timer, "@PROBE@ count USR1 count RTMIN stop sleep-ms 5000");
        launch.ignored_signals = {32, 33};
        const Outcome outcome = run(launch, [](Running& running) {
            ASSERT_TRUE(running.wait_for_output("\n"));
            const pid_t stopped =
                std::atoi(running.so_far->out.substr(running.so_far->out.find(' ')).c_str());
            for (int tries = 0; tries < 200 && process_state(stopped) != 'T'; ++tries) usleep(10 * 1000);
            ASSERT_EQ(process_state(stopped), 'T') << "test set-up: the probe did not stop";
            kill(running.pid, SIGUSR1);
            sigqueue(running.pid, SIGRTMIN, sigval{1});
            kill(running.pid, 32);
            kill(running.pid, 33);
            usleep(300 * 1000);
            EXPECT_EQ(process_state(stopped), 'T') << "a signal passed on continued the stopped job";
            kill(running.pid, SIGTERM);
        });
        expect_ended_by_the_stop(*timer, outcome);
    }
}

// A command that makes the timer its tracer (PTRACE_TRACEME) stops for it at
// its next exec: the timer lets it go on untraced and waits for its real end,
// whose status and time it reports.
// Under shtime also with a child that shtime was given beside the shell, and
// as the first process of a pid namespace, with the outer /proc too.
TEST(Timers, CommandThatTracesItselfRunsToItsEnd) {
    struct TracedCase {
        const std::string* timer;
        std::string where;
        std::vector<std::string> before;  // what runs the timer, before its path
    };
    const TracedCase cases[] = {
        {&kTime, "alone", {}},
        {&kShtime, "alone", {}},
        {&kShtime, "with a child it was given", {kProbe, "zombie-exec"}},
        {&kShtime, "first process, the outer /proc", {"/usr/bin/unshare", "--pid", "--fork"}},
    };
    for (const TracedCase& c : cases) {
        SCOPED_TRACE(name_of(*c.timer) + ", " + c.where);
        if (c.before.size() == 3) {
            if (const auto reason = no_pid_namespaces()) {
                std::printf("row skipped (%s): %s\n", c.where.c_str(), reason->c_str());
                continue;
            }
        }
        Launch launch = launch_of_command(*c.timer, "@PROBE@ traceme sleep-ms 300 ready exit 4");
        launch.argv.insert(launch.argv.begin(), c.before.begin(), c.before.end());
        const Outcome outcome = run(launch);
        EXPECT_EQ(exit_code(outcome.status), c.timer == &kTime ? 4 : 0);
        EXPECT_EQ(outcome.out, "ready\n");
        const auto report = parse_report(outcome.err, Layout::kLine);
        ASSERT_TRUE(report) << outcome.err;
        EXPECT_GE(report->real, 0.3) << "the timer took the trace stop for the end";
    }
}

// Where the system has no pid descriptors (a kernel before 5.3 says ENOSYS;
// a sandbox's filter written before them, EPERM) or no child subreapers (a
// kernel before 3.4 says EINVAL), a stop still reaches the command, a server
// that shuts down cleanly is still waited for, and the report follows; where
// the C library cannot start a process by clone3, it falls back to clone on
// ENOSYS, and shtime names the shell it could not start on EPERM.
TEST(Timers, WithoutNewerSystemCallsAStopStillReachesTheCommand) {
    struct RefusedCase {
        std::string name;
        std::vector<FailingCall> calls;
    };
    const RefusedCase cases[] = {
        {"no pidfd_open (ENOSYS)", {{SYS_pidfd_open, ENOSYS}}},
        {"no pidfd_open (EPERM)", {{SYS_pidfd_open, EPERM}}},
        {"no pidfd_send_signal (ENOSYS)", {{SYS_pidfd_send_signal, ENOSYS}}},
        {"no pidfd_send_signal (EPERM)", {{SYS_pidfd_send_signal, EPERM}}},
        {"no pid descriptors at all", {{SYS_pidfd_open, ENOSYS}, {SYS_pidfd_send_signal, ENOSYS}}},
        {"no child subreaper", {{SYS_prctl, EINVAL}}},
        {"no clone3 (ENOSYS)", {{SYS_clone3, ENOSYS}}},
    };
    for (const std::string* timer : kTimers) {
        for (const RefusedCase& c : cases) {
            SCOPED_TRACE(name_of(*timer) + ", " + c.name);
            const Folder folder;
            const std::string mark = folder.path + "/mark";
            Launch launch =
                *timer == kTime
                    ? launch_of(kTime, {"@PROBE@", "serve", mark})
                    : launch_of(kShtime, {expand("@PROBE@ serve ", true) + shell_quoted(mark) + "; :"});
            launch.failing_calls = c.calls;
            add_sanitizer_option(launch, "detect_leaks=0");
            const Outcome outcome = run(launch, [](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                kill(running.pid, SIGTERM);
            });
            expect_server_shut_down(outcome, mark);
        }
    }
}

// A process with many supplementary groups, as directory-service accounts
// have, has a status file longer than a page, whose lines the timers read
// wherever they lie: shtime still finds its line and passes a stop on, and
// time still knows its command's descendants, whose signal to their group it
// does not pass back.
TEST(Timers, LongStatusFilesAreReadWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "700 supplementary groups need root";
    Launch line = launch_of(kShtime, {"@PROBE@ ready sleep-ms 5000; :"});
    line.supplementary_groups = 700;
    const Outcome stopped = run(line, [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        const std::string text = read_proc_file("/proc/" + std::to_string(running.pid) + "/status");
        ASSERT_GT(text.size(), 4096u) << "test set-up: the status file is short";
        kill(running.pid, SIGTERM);
    });
    EXPECT_EQ(exit_code(stopped.status), 0);
    const auto report = parse_report(stopped.err, Layout::kLine);
    ASSERT_TRUE(report) << stopped.err;
    EXPECT_LT(report->real, 4) << "the line ran on";

    Launch command = launch_of(
        kTime, {"@PROBE@", "count", "USR1", "child-kills-group", "USR1", "sleep-ms", "400", "seen", "USR1"});
    command.supplementary_groups = 700;
    const Outcome told = run(command);
    EXPECT_EQ(exit_code(told.status), 0);
    EXPECT_EQ(told.out, "seen USR1 1\n");
}

// Signals that come together each reach the command once, in the order
// they were sent, with their values: a hang-up and a terminate back to back
// (a reload that must not hide the stop after it), then a backlog of queued
// real-time signals.
TEST(Timers, SignalsThatComeTogetherAllGoOnInOrder) {
    constexpr int kQueued = 200;
    const std::string steps = "@PROBE@ tell HUP tell TERM tell RTMIN ready sleep-ms 600";
    std::string expected = "ready\ngot HUP -\ngot TERM -\n";
    for (int value = 0; value < kQueued; ++value) expected += "got RTMIN " + std::to_string(value) + "\n";
    for (const std::string* timer : kTimers) {
        SCOPED_TRACE(name_of(*timer));
        const Launch launch =
            *timer == kTime ? launch_of_probe(kTime, steps, 0) : launch_of(kShtime, {"exec " + steps});
        const Outcome outcome = run(launch, [](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            kill(running.pid, SIGHUP);
            kill(running.pid, SIGTERM);
            for (int value = 0; value < kQueued; ++value) sigqueue(running.pid, SIGRTMIN, sigval{value});
        });
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_EQ(outcome.out, expected);
        EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
    }
}

// A window change never ends a timer, not even one that comes before the
// timer has its command: a process streams them from before the timer starts
// (it is a child of the shell that becomes the timer) until it has gone.
TEST(Timers, WindowChangesFromBeforeTheStartNeverEndTheTimer) {
    for (const std::string* timer : kTimers) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE(name_of(*timer) + " attempt " + std::to_string(attempt));
            const std::string command = expand("@PROBE@ ready sleep-ms 100", true);
            Launch launch;
            launch.argv = {"/bin/sh", "-c",
                           "( while kill -s WINCH $$; do :; done ) >/dev/null 2>&1 & eval \"exec $1\"", "sh",
                           shell_quoted(*timer) + " " + (*timer == kTime ? command : shell_quoted(command))};
            const Outcome outcome = run(launch);
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_EQ(outcome.out, "ready\n");
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        }
    }
}

// A stream of window changes to the timer alone, to a command with a child,
// leaves the timer no descriptor more than it had: a signal that the command
// then sends to its own group still reaches it once.
TEST(Timers, StreamOfSignalsLeavesNoDescriptorOpen) {
    const std::string steps =
        "count WINCH count USR1 ready sleep-ms 1500 kill-group USR1 sleep-ms 100 seen USR1";
    for (const std::string* timer : kTimers) {
        SCOPED_TRACE(name_of(*timer));
        const Launch launch =
            *timer == kTime
                ? launch_of(kTime, {"--", "/bin/sh", "-c", "sleep 2 >/dev/null 2>&1 & exec \"$0\" " + steps,
                                    "@PROBE@"})
                : launch_of(kShtime, {"trap : USR1; sleep 2 >/dev/null 2>&1 & @PROBE@ " + steps + "; :"});
        const Outcome outcome = run(launch, [](Running& running) {
            ASSERT_TRUE(running.wait_for_output("ready\n"));
            const size_t before = open_descriptors(running.pid);
            for (int sent = 0; sent < 2000; ++sent) kill(running.pid, SIGWINCH);
            usleep(300 * 1000);
            EXPECT_LE(open_descriptors(running.pid), before);
        });
        EXPECT_EQ(exit_code(outcome.status), 0);
        EXPECT_EQ(outcome.out, "ready\nseen USR1 1\n");
    }
}

// A /proc that does not show the timer as itself (a tmpfs in its place, with
// a status file that lacks NSpid or names another pid, and a list of
// children that names a bystander of the timer's group, which is no child of
// the timer) is no /proc: a stop from outside still ends the run cleanly, as
// without /proc, and the bystander is not signalled.
TEST(Timers, ProcThatDoesNotShowTheTimerIsNotBelieved) {
    if (const auto reason = no_mount_namespaces()) GTEST_SKIP() << *reason;
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizer runtime of this build reads /proc itself, and warns";
    for (const char* nspid : {"", "NSpid:\t1234567\n"}) {
        for (const std::string* timer : kTimers) {
            SCOPED_TRACE(name_of(*timer) + (*nspid == '\0' ? ", no NSpid" : ", another pid"));
            // The bystander sleeps in the timer's group, an orphan that is not
            // the timer's child; the fake /proc names it as the timer's child,
            // and as its own parent's.
            const std::string fake =
                fake_proc_with_a_bystander("Name:\\tx\\n" + std::string(nspid), "S 1234567") +
                "eval \"exec $1\"";
            const std::string command = expand("@PROBE@ ready sleep-ms 2000", true);
            Launch launch;
            launch.argv = {"/usr/bin/unshare",
                           "--mount",
                           "/bin/sh",
                           "-c",
                           fake,
                           "sh",
                           shell_quoted(*timer) + " " + (*timer == kTime ? command : shell_quoted(command))};
            pid_t bystander = 0;
            const Outcome outcome = run(launch, [&bystander](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                bystander = std::atoi(running.so_far->out.c_str());
                kill(running.pid, SIGTERM);  // unshare has become the shell, and that the timer
            });
            ASSERT_GT(bystander, 0) << outcome.out;
            const char state = process_state(bystander);
            EXPECT_TRUE(state != 0 && state != 'Z') << "the bystander got the stop";
            kill(bystander, SIGKILL);
            if (*timer == kTime) {
                EXPECT_EQ(exit_code(outcome.status), 1);
                EXPECT_TRUE(outcome.err.rfind(kAbnormal, 0) == 0) << outcome.err;
            } else {
                EXPECT_EQ(exit_code(outcome.status), -1 - SIGTERM);
                EXPECT_EQ(outcome.err, "");
            }
        }
    }
}

// The processes of the run are looked for afresh for every signal: a queued
// signal that follows another reaches the command once, as the first did; and
// a descendant born after a first signal is known for the run's own when it
// signals its group, so that signal is not passed back.
TEST(Timers, RunIsLookedForAfreshForEachSignal) {
    struct AfreshCase {
        std::string name;
        std::string steps;
        bool queued_after;  // USR1, then a queued RTMIN 200 ms later; else a window change alone
        std::string out;
    };
    const AfreshCase cases[] = {
        {"a queued signal after another", "@PROBE@ tell USR1 tell RTMIN ready sleep-ms 600", true,
         "ready\ngot USR1 -\ngot RTMIN 7\n"},
        {"a child born after a window change",
         "@PROBE@ count USR1 ready sleep-ms 200 child-kills-group USR1 sleep-ms 400 seen USR1", false,
         "ready\nseen USR1 1\n"},
    };
    for (const std::string* timer : kTimers) {
        for (const AfreshCase& c : cases) {
            SCOPED_TRACE(name_of(*timer) + ", " + c.name);
            const Outcome outcome = run(launch_of_command(*timer, c.steps), [&c](Running& running) {
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                kill(running.pid, c.queued_after ? SIGUSR1 : SIGWINCH);
                if (!c.queued_after) return;
                usleep(200 * 1000);
                sigqueue(running.pid, SIGRTMIN, sigval{7});
            });
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_EQ(outcome.out, c.out);
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        }
    }
}

// A signal that the timer was given blocked and pending stays blocked in the
// timer, which adds to the mask it was given and never takes it, through any
// number of later signals: a terminal's stop does not stop the timer before
// it starts the command, and a terminate is not passed on.
TEST(Timers, SignalGivenBlockedAndPendingStaysSo) {
    for (const std::string* timer : kTimers) {
        for (const int signal_number : {SIGTSTP, SIGTERM}) {
            SCOPED_TRACE(name_of(*timer) + " " + strsignal(signal_number));
            Launch launch =
                launch_of_command(*timer, "@PROBE@ count TERM ready sleep-ms 400 seen TERM pending");
            launch.blocked_signals = {signal_number};
            launch.pending_signals = {signal_number};
            bool stopped = false;
            const Outcome outcome = run(launch, [&stopped](Running& running) {
                for (int tries = 0; tries < 30 && !stopped; ++tries) {
                    stopped = process_state(running.pid) == 'T';
                    if (stopped) kill(running.pid, SIGCONT);
                    usleep(10 * 1000);
                }
                ASSERT_TRUE(running.wait_for_output("ready\n"));
                kill(running.pid, SIGWINCH);
                usleep(100 * 1000);
                kill(running.pid, SIGWINCH);
            });
            EXPECT_FALSE(stopped) << "the timer stopped before it started the command";
            EXPECT_EQ(exit_code(outcome.status), 0);
            EXPECT_EQ(outcome.out, "ready\nseen TERM 0\npending\n");
            EXPECT_TRUE(parse_report(outcome.err, Layout::kLine)) << outcome.err;
        }
    }
}

}  // namespace
