// Both timers in a real terminal under tmux, interrupted with Ctrl-C as a person
// would, read back from the captured screen.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace {

constexpr double kPatience = 20;  // seconds to wait for the screen or a process

// Runs a shell command line; its standard output, or nullopt when it failed.
std::optional<std::string> output_of(const std::string& command) {
    std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (pclose(pipe) != 0) return std::nullopt;
    return output;
}

// Waits up to kPatience seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every process below root, with its command name.
std::map<pid_t, std::string> descendants(pid_t root) {
    std::map<pid_t, std::string> found;
    for (const pid_t child : children_of(root)) {
        found[child] = command_name(child);
        found.merge(descendants(child));
    }
    return found;
}

// A shell in a detached tmux session of its own, with a private server whose
// socket lives in a folder of the test's own, removed with it.
class Terminal {
public:
    Terminal() {
        char folder[] = "/tmp/timer-test-tmux-XXXXXX";
        if (mkdtemp(folder) != nullptr) folder_ = folder;
        // tmux's server runs its windows through SHELL, or the user's login
        // shell when it is unset, which a build user's nologin refuses.
        tmux_ = "SHELL=/bin/sh tmux -f /dev/null -S " + shell_quoted(folder_ + "/socket") + " ";
    }
    ~Terminal() {
        std::system((tmux_ + "kill-server >/dev/null 2>&1").c_str());
        unlink((folder_ + "/socket").c_str());
        rmdir(folder_.c_str());
    }

    bool start() {
        const std::string shell = "env -u ENV PS1='term$ ' /bin/sh -i";
        return output_of(tmux_ + "new-session -d -x 200 -y 50 " + shell_quoted(shell)).has_value() &&
               eventually([this] { return screen().find("term$ ") != std::string::npos; });
    }
    void type_line(const std::string& text) {
        std::system((tmux_ + "send-keys -l -- " + shell_quoted(text)).c_str());
        std::system((tmux_ + "send-keys Enter").c_str());
    }
    void press(const std::string& key) { std::system((tmux_ + "send-keys " + key).c_str()); }
    void resize(int columns, int rows) {
        std::system(
            (tmux_ + "resize-window -x " + std::to_string(columns) + " -y " + std::to_string(rows)).c_str());
    }
    std::string screen() { return output_of(tmux_ + "capture-pane -p -J").value_or(""); }
    pid_t shell_pid() { return std::atoi(output_of(tmux_ + "display-message -p '#{pane_pid}'")->c_str()); }

private:
    std::string folder_;
    std::string tmux_;
};

// The last "status=N" line on the screen, as the shell echoed it.
std::optional<int> echoed_status(const std::string& screen) {
    std::optional<int> status;
    const std::regex line("^status=([0-9]+)$");
    std::istringstream lines(screen);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) status = std::stoi(match[1]);
    }
    return status;
}

// The real time of the one-line report on the screen; the terminal's echo of
// Ctrl-C may stand before it.
std::optional<double> reported_real(const std::string& screen) {
    const std::regex line(
        "^(?:\\^C)? *([0-9]+\\.[0-9]{2}) real +[0-9]+\\.[0-9]{2} user +[0-9]+\\.[0-9]{2} sys$");
    std::istringstream lines(screen);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) return std::stod(match[1]);
    }
    return std::nullopt;
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// Types "<timer> sleep 5", presses Ctrl-C once sleep runs and the timer guards
// the interrupt, and returns the screen after the shell has echoed the status.
std::string interrupted_on_screen(const std::string& timer, const std::string& name) {
    Terminal terminal;
    EXPECT_TRUE(terminal.start()) << "no shell prompt in tmux: " << terminal.screen();
    terminal.type_line(shell_quoted(timer) + " sleep 5; echo \"status=$?\"");
    const pid_t shell = terminal.shell_pid();
    const bool sleeping = eventually([&] {
        bool sleep_runs = false;
        bool timer_guards = false;
        for (const auto& [pid, comm] : descendants(shell)) {
            if (comm == "sleep") sleep_runs = true;
            if (comm == name && wait_until_guarded(pid, SIGINT, 0)) timer_guards = true;
        }
        return sleep_runs && timer_guards;
    });
    EXPECT_TRUE(sleeping) << "the timer did not start sleep: " << terminal.screen();
    terminal.press("C-c");
    std::string screen;
    EXPECT_TRUE(eventually([&] { return echoed_status(screen = terminal.screen()).has_value(); }))
        << "the shell never echoed the status: " << screen;
    return screen;
}

TEST(Terminal, CtrlCEndsTheCommandAndTimeReportsStatusOne) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed, so there is no terminal to test in";
    const std::string screen = interrupted_on_screen(kTime, "time");
    EXPECT_NE(screen.find("Command terminated abnormally.\n"), std::string::npos) << screen;
    EXPECT_TRUE(reported_real(screen)) << screen;
    EXPECT_EQ(echoed_status(screen), 1) << screen;
}

TEST(Terminal, CtrlCEndsTheCommandAndShtimeReportsStatusZero) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed, so there is no terminal to test in";
    const std::string screen = interrupted_on_screen(kShtime, "shtime");
    EXPECT_EQ(screen.find("Command terminated abnormally."), std::string::npos) << screen;
    const std::optional<double> real = reported_real(screen);
    ASSERT_TRUE(real) << screen;
    EXPECT_LT(*real, 5.0) << "sleep 5 ran to its end: " << screen;
    EXPECT_EQ(echoed_status(screen), 0) << screen;
}

// Types "<timer> <probe steps>; echo status" into the terminal and waits
// until the probe has written "ready" and the timer guards against each of
// the signals. shtime's operand is shell syntax of its own, so the probe's
// path is quoted twice there.
bool started_in(Terminal& terminal, const std::string& timer, const std::string& name,
                const std::string& steps, std::initializer_list<int> guarded) {
    const std::string command = shell_quoted(kProbe) + " " + steps;
    terminal.type_line(shell_quoted(timer) + " " + (timer == kShtime ? shell_quoted(command) : command) +
                       "; echo \"status=$?\"");
    const pid_t shell = terminal.shell_pid();
    return eventually([&] {
        if (terminal.screen().find("\nready\n") == std::string::npos) return false;
        for (const auto& [pid, comm] : descendants(shell)) {
            if (comm != name) continue;
            bool all = true;
            for (const int signal_number : guarded) all = all && wait_until_guarded(pid, signal_number, 0);
            if (all) return true;
        }
        return false;
    });
}

// The terminal's interrupt and quit go to the whole foreground group, so the
// command has them already: it gets each once, whichever timer runs it.
TEST(Terminal, CtrlCAndCtrlBackslashReachTheCommandOnce) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed, so there is no terminal to test in";
    for (const auto& [timer, name] : {std::pair{kTime, "time"}, std::pair{kShtime, "shtime"}}) {
        SCOPED_TRACE(name);
        Terminal terminal;
        ASSERT_TRUE(terminal.start()) << "no shell prompt in tmux: " << terminal.screen();
        ASSERT_TRUE(started_in(terminal, timer, name,
                               "count INT count QUIT ready sleep-ms 1500 seen INT seen QUIT",
                               {SIGINT, SIGQUIT}))
            << "the command did not start: " << terminal.screen();
        terminal.press("C-c");
        terminal.press("'C-\\'");
        // Under shtime the shell ends by the keys and the probe writes on after the report.
        std::string screen;
        EXPECT_TRUE(eventually([&] {
            screen = terminal.screen();
            return echoed_status(screen).has_value() && screen.find("\nseen QUIT") != std::string::npos;
        })) << "the shell never echoed the status, or the command never ended: "
            << screen;
        EXPECT_NE(screen.find("seen INT 1\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("seen QUIT 1\n"), std::string::npos) << screen;
        EXPECT_EQ(echoed_status(screen), 0) << screen;
    }
}

// A new window size goes to the whole foreground group from the kernel, so
// the command has it already: it gets it once, whichever timer runs it.
TEST(Terminal, NewWindowSizeReachesTheCommandOnce) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed, so there is no terminal to test in";
    for (const auto& [timer, name] : {std::pair{kTime, "time"}, std::pair{kShtime, "shtime"}}) {
        SCOPED_TRACE(name);
        Terminal terminal;
        ASSERT_TRUE(terminal.start()) << "no shell prompt in tmux: " << terminal.screen();
        ASSERT_TRUE(
            started_in(terminal, timer, name, "count WINCH ready sleep-ms 1500 seen WINCH", {SIGWINCH}))
            << "the command did not start: " << terminal.screen();
        terminal.resize(150, 40);
        std::string screen;
        EXPECT_TRUE(eventually([&] {
            screen = terminal.screen();
            return echoed_status(screen).has_value();
        })) << "the shell never echoed the status: "
            << screen;
        EXPECT_NE(screen.find("seen WINCH 1\n"), std::string::npos) << screen;
        EXPECT_EQ(echoed_status(screen), 0) << screen;
    }
}

}  // namespace
