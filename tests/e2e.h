// Shared pieces of the end-to-end tests: the built programs' paths, the
// fixtures, and a reader of the report that also checks its exact layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

// Absolute paths of the built programs and fixtures, passed in by the build.
inline const std::string kTime = TIME_PATH;
inline const std::string kShtime = SHTIME_PATH;
inline const std::string kArgdump = ARGDUMP_PATH;
inline const std::string kProbe = PROBE_PATH;
inline const std::string kHangup = HANGUP_PATH;

// Whether the programs are linked statically and so run with no library beside them.
inline constexpr bool kStaticBuild = TIMERS_STATIC_BUILD;
// Whether the programs carry the sanitizers' runtime, which reads /proc
// itself, lowers the core limit and checks for leaks at exit.
inline constexpr bool kSanitizerBuild = TIMERS_SANITIZER_BUILD;

inline const std::string kUsageLine = "usage: time [-lp] command.\n";
inline const std::string kAbnormal = "Command terminated abnormally.\n";

// The report layouts: times on one line or three, with or without the list.
enum class Layout { kNone, kLine, kLines, kLineList, kLinesList };

// The figures of a report.
struct Report {
    double real = 0;
    double user = 0;
    double sys = 0;
    std::vector<long> rows;  // the fourteen resource-usage values, when listed
};

// Seconds in whole hundredths, truncated as the report writes them.
inline long hundredths(double seconds) { return static_cast<long>(seconds * 100 + 1e-6); }

// Reads text that must be exactly one report in the layout; nullopt otherwise.
std::optional<Report> parse_report(std::string_view text, Layout layout);

// The regular expression of one piece of the report, for checking single writes.
std::string time_piece_pattern(int which, bool label_first);

// Each string followed by a NUL byte, as the argdump fixture writes them.
std::string nul_joined(const std::vector<std::string>& strings);

// The text as one word of shell syntax, in single quotes.
std::string shell_quoted(const std::string& text);

// Replaces the fixture names @TIME@, @SHTIME@, @ARGDUMP@, @PROBE@ and @HANGUP@ by their
// paths; quoted, where the text is shell syntax, so that any path is one word.
std::string expand(std::string text, bool shell_syntax = false);

// A launch of program (a timer's path) with the arguments, fixture names
// expanded; shtime's operands are shell syntax, so there the paths are quoted.
Launch launch_of(const std::string& program, const std::vector<std::string>& args);

// The C library's diagnostic for an invalid option letter, program being argv[0].
std::string invalid_option(const std::string& program, char letter);

// Runs the program and, once it has written "ready\n" and guards against interrupt and
// quit, sends an interrupt to its whole process group, as the keyboard does.
Outcome interrupted(const std::string& program, const std::vector<std::string>& args);

// Checks that a mebibyte of every byte value, fed to the timer's standard input,
// reaches a command that copies it to standard output and comes back whole.
void expect_input_passes_through(const std::string& timer);

// Whether this test may make pid namespaces; the reason when it may not.
std::optional<std::string> no_pid_namespaces();

// Whether this test may mount over /proc in a mount namespace of its own; the
// reason when it may not.
std::optional<std::string> no_mount_namespaces();

// The user and system time of the usage together, in seconds.
double processor_seconds(const rusage& usage);

// Checks that err is exactly before followed by one report in the layout.
void expect_report_after(const std::string& err, const std::string& before, Layout layout);

// Checks that time's command was ended by a signal and reported so, and that
// this happened within the seconds given, well before its own sleep was over.
void expect_ended_by_a_signal_within(const Outcome& outcome, double seconds);

// Adds an option to those that the sanitizer runtime of a sanitizer build
// reads (ASAN_OPTIONS), keeping the ones the test run was given.
void add_sanitizer_option(Launch& launch, const std::string& option);

// Starts the launched program with child exits ignored. Where shtime keeps
// them so, the leak check of a sanitizer build, which waits for a helper of
// its own at exit, cannot wait for it: that build's check is left out then.
void ignore_child_exits(Launch& launch);

// Checks a whole report of shtime with status 0, written well before the
// line's sleep was over: within 4 s of a sleep of 5 s, or within the seconds
// given.
void expect_line_stopped(const Outcome& outcome, double seconds = 4);

// Checks that the timer exited 0 with a report once a server that takes half
// a second to shut down had left its mark: the real time holds the shutdown,
// and the wait for it took next to no processor time.
void expect_server_shut_down(const Outcome& outcome, const std::string& mark);

// Shell commands that start a bystander, an orphan sleeping in the shell's
// process group (its pid echoed), then mount a tmpfs over /proc and fake in it
// a status file for every process with the given lines, a child list that
// names the bystander, and the bystander's stat line: its pid and name, then
// the fields given. Run in a mount namespace of its own; ends with "&& ".
std::string fake_proc_with_a_bystander(const std::string& status_lines, const std::string& stat_fields);

// A folder of a test's own, removed with what it holds when the test ends.
struct Folder {
    Folder();
    ~Folder() { std::filesystem::remove_all(path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path;
};

// Copies of a timer and of the probe, under their own names, in the folder,
// which it opens to every user: for a test that runs them as another user,
// who may not reach the build's. The copies' paths, or empty ones, with a
// failure added, where they could not be made.
struct Copies {
    std::string timer;
    std::string probe;
};
Copies copies_for_another_user(const Folder& folder, const std::string& timer);
