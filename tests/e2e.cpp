/*
 * Builds launches of the timers, runs them and checks what comes back, above all the report on
 * standard error. The report's layout is checked by one regular expression put together from
 * pieces: aligned gives the figures, time_piece_pattern and rows_pattern the text around them, and
 * parse_report matches the whole text before it reads a number from it. An ASSERT in a helper
 * returns from that helper alone, so a caller goes on after the failure and must check again
 * whatever it relies on.
 */
#include "e2e.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "row_labels.h"

namespace {

// A number right-aligned in a field of width columns, or wider when it has more digits.
std::string aligned(int width) {
    std::string pattern = "(?:";
    // One alternative for each count of digits below width, with the blanks that fill the field.
    // For width 3 the result is (?: {2}[0-9]{1}| {1}[0-9]{2}|[0-9]{3,}), so " 42" matches and "42"
    // does not.
    for (int digits = 1; digits < width; ++digits) {
        pattern += " {" + std::to_string(width - digits) + "}[0-9]{" + std::to_string(digits) + "}|";
    }
    return pattern + "[0-9]{" + std::to_string(width) + ",})";
}

std::string times_pattern(bool label_first) {
    return time_piece_pattern(0, label_first) + time_piece_pattern(1, label_first) +
           time_piece_pattern(2, label_first);
}

std::string rows_pattern() {
    std::string pattern;
    // A label goes into the expression as it stands, so it must hold no character that is special
    // to a regular expression.
    for (const char* label : kRowLabels) pattern += aligned(10) + "  " + label + "\n";
    return pattern;
}

}  // namespace

// which is 0, 1 or 2, for real, user and sys, and indexes the tables unchecked. With the labels
// first each piece is a line of its own; with the labels last only the sys piece ends the line.
std::string time_piece_pattern(int which, bool label_first) {
    static const char* const labels_first[] = {"real ", "user ", "sys  "};
    static const char* const labels_last[] = {" real ", " user ", " sys\n"};
    const std::string figure = aligned(9) + "\\.[0-9]{2}";
    return label_first ? labels_first[which] + figure + "\n" : figure + labels_last[which];
}

std::optional<Report> parse_report(std::string_view text, Layout layout) {
    if (layout == Layout::kNone) return std::nullopt;
    const bool label_first = layout == Layout::kLines || layout == Layout::kLinesList;
    const bool list = layout == Layout::kLineList || layout == Layout::kLinesList;
    const std::regex pattern(times_pattern(label_first) + (list ? rows_pattern() : ""));
    const std::string whole(text);
    // The match covers the whole text and settles every blank and newline. sscanf below could not,
    // since a blank in its format takes any run of white space, or none.
    if (!std::regex_match(whole, pattern)) return std::nullopt;

    Report report;
    const char* format = label_first ? "real %lf\nuser %lf\nsys %lf\n" : "%lf real %lf user %lf sys\n";
    if (std::sscanf(whole.c_str(), format, &report.real, &report.user, &report.sys) != 3) {
        return std::nullopt;
    }
    if (list) {
        // The rows start after the sys line, or after the first line where the three times share
        // one.
        std::string::size_type line =
            label_first ? whole.find('\n', whole.find("sys")) + 1 : whole.find('\n') + 1;
        // The match has shown that each row ends with a newline, so find cannot return npos here,
        // whose + 1 would wrap to 0 and start the text over. strtol stops by itself at the blanks
        // before the label.
        while (line < whole.size()) {
            report.rows.push_back(std::strtol(whole.c_str() + line, nullptr, 10));
            line = whole.find('\n', line) + 1;
        }
    }
    return report;
}

std::string nul_joined(const std::vector<std::string>& strings) {
    std::string joined;
    for (const std::string& s : strings) {
        joined += s;
        joined += '\0';
    }
    return joined;
}

std::string shell_quoted(const std::string& text) {
    std::string result = "'";
    // A single quote cannot stand inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

std::string expand(std::string text, bool shell_syntax) {
    const std::pair<const char*, const std::string*> names[] = {{"@TIME@", &kTime},
                                                                {"@SHTIME@", &kShtime},
                                                                {"@ARGDUMP@", &kArgdump},
                                                                {"@PROBE@", &kProbe},
                                                                {"@HANGUP@", &kHangup}};
    for (const auto& [name, path] : names) {
        // Each search starts from the beginning of the text, replaced parts included, so a path
        // must not contain the name it stands for, or the loop would not end. The leading @ keeps
        // @TIME@ from matching inside @SHTIME@.
        for (std::string::size_type at; (at = text.find(name)) != std::string::npos;) {
            text.replace(at, std::string_view(name).size(), shell_syntax ? shell_quoted(*path) : *path);
        }
    }
    return text;
}

Launch launch_of(const std::string& program, const std::vector<std::string>& args) {
    Launch launch;
    launch.argv.push_back(program);
    // shtime is known by its exact path: a copy of it elsewhere gets its paths unquoted.
    for (const std::string& arg : args) launch.argv.push_back(expand(arg, program == kShtime));
    return launch;
}

std::string invalid_option(const std::string& program, char letter) {
    return program + ": invalid option -- '" + letter + "'\n";
}

Outcome interrupted(const std::string& program, const std::vector<std::string>& args) {
    return run(launch_of(program, args), [](Running& running) {
        ASSERT_TRUE(running.wait_for_output("ready\n"));
        // A signal sent before the program guards against it would end it at the default action,
        // so both are waited for, up to 10 s each.
        ASSERT_TRUE(wait_until_guarded(running.pid, SIGINT, 10));
        ASSERT_TRUE(wait_until_guarded(running.pid, SIGQUIT, 10));
        // run makes the program the leader of its own process group, so the negative pid reaches
        // the timer and its command but not the test.
        kill(-running.pid, SIGINT);
    });
}

void expect_input_passes_through(const std::string& timer) {
    std::string input;
    // The i / 251 term shifts the sequence, so that it does not repeat every 256 bytes: byte 0 is
    // 0 and byte 256 is 1. A block lost or moved on the way therefore shows.
    for (int i = 0; i < (1 << 20); ++i) input += static_cast<char>((i * 7 + i / 251) & 0xff);
    Launch launch = launch_of(timer, {"@PROBE@", "cat"});
    launch.input = input;
    const Outcome outcome = run(launch);
    EXPECT_EQ(exit_code(outcome.status), 0);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not a mebibyte of
    // bytes.
    EXPECT_TRUE(outcome.out == input) << "got " << outcome.out.size() << " bytes of " << input.size();
    expect_report_after(outcome.err, "", Layout::kLine);
}

void expect_report_after(const std::string& err, const std::string& before, Layout layout) {
    if (layout == Layout::kNone) {
        EXPECT_EQ(err, before);
        return;
    }
    // Also guards the substr below, which throws when err is shorter than before.
    ASSERT_EQ(err.substr(0, before.size()), before) << "standard error: " << err;
    EXPECT_TRUE(parse_report(std::string_view(err).substr(before.size()), layout))
        << "not a report in the expected layout: " << err.substr(before.size());
}

std::optional<std::string> no_pid_namespaces() {
    if (geteuid() != 0) return "a new pid namespace (unshare --pid) needs root";
    // unshare moves only its later children into the new pid namespace, hence --fork.
    if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0) {
        return "unshare --pid --fork does not work here (util-linux missing, or namespaces refused)";
    }
    return std::nullopt;
}

std::optional<std::string> no_mount_namespaces() {
    if (geteuid() != 0) return "mounting over /proc needs root";
    if (std::system("unshare --mount true >/dev/null 2>&1") != 0) {
        return "unshare --mount does not work here (util-linux missing, or namespaces refused)";
    }
    return std::nullopt;
}

std::string fake_proc_with_a_bystander(const std::string& status_lines, const std::string& stat_fields) {
    // The inner shell exits at once and so orphans the sleep, whose output goes to /dev/null
    // because the command substitution would otherwise wait 5 s for the pipe to close.
    // status_lines is the format of printf within single quotes: \n in it becomes a newline, a
    // percent sign must be doubled and a single quote cannot appear.
    return "bystander=$(sh -c 'sleep 5 >/dev/null 2>&1 & echo $!'); echo $bystander; "
           "mount -t tmpfs none /proc && mkdir -p /proc/self/task/1 /proc/$bystander && "
           "printf '" +
           status_lines +
           "' >/proc/self/status && echo $bystander >/proc/self/task/1/children && "
           "echo \"$bystander (sleep) " +
           stat_fields + "\" >/proc/$bystander/stat && ";
}

double processor_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Folder::Folder() {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array. path stays
    // empty when it fails.
    char name[] = "/tmp/timer-test-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
}

Copies copies_for_another_user(const Folder& folder, const std::string& timer) {
    // mkdtemp makes the folder with mode 0700, which would keep the other user out.
    chmod(folder.path.c_str(), 0755);
    Copies copies{folder.path + "/" + std::filesystem::path(timer).filename().string(),
                  folder.path + "/probe"};
    std::error_code error;
    if (!std::filesystem::copy_file(timer, copies.timer, error) ||
        !std::filesystem::copy_file(kProbe, copies.probe, error)) {
        ADD_FAILURE() << "test set-up: " << error.message();
        return {};
    }
    return copies;
}

void expect_ended_by_a_signal_within(const Outcome& outcome, double seconds) {
    EXPECT_EQ(exit_code(outcome.status), 1);
    expect_report_after(outcome.err, kAbnormal, Layout::kLine);
    // expect_report_after may have failed and returned, so the prefix is checked again before it
    // is cut off.
    if (outcome.err.rfind(kAbnormal, 0) != 0) return;
    const auto report = parse_report(std::string_view(outcome.err).substr(kAbnormal.size()), Layout::kLine);
    if (report) {
        EXPECT_LT(report->real, seconds);
    }
}

void add_sanitizer_option(Launch& launch, const std::string& option) {
    const char* given = std::getenv("ASAN_OPTIONS");
    // An entry in set_env replaces the inherited variable of that name, so the inherited options
    // are copied in front, separated by a colon.
    launch.set_env.push_back("ASAN_OPTIONS=" + (given != nullptr ? std::string(given) + ":" : "") + option);
}

void ignore_child_exits(Launch& launch) {
    // Replaces the whole list, so other signals to ignore must be added after this call.
    launch.ignored_signals = {SIGCHLD};
    add_sanitizer_option(launch, "detect_leaks=0");
}

void expect_line_stopped(const Outcome& outcome, double seconds) {
    EXPECT_EQ(exit_code(outcome.status), 0);
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << outcome.err;
    EXPECT_LT(report->real, seconds) << "the line ran on";
}

void expect_server_shut_down(const Outcome& outcome, const std::string& mark) {
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the timer exited before the server had shut down";
    const auto report = parse_report(outcome.err, Layout::kLine);
    ASSERT_TRUE(report) << outcome.err;
    // The report truncates to hundredths, which cannot take a run of at least half a second below
    // the bound: 0.509 s is written as 0.50.
    EXPECT_GE(report->real, 0.5) << "the real time leaves out the shutdown";
    EXPECT_LT(report->real, 4);
    // The timer sleeps while the server shuts down: the processor time of the
    // timer and of all it waited for stays a small part of the half second.
    EXPECT_LT(processor_seconds(outcome.usage), 0.3) << "the wait for the server took processor time";
}
