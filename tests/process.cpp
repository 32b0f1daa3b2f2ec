#include "process.h"

#include <algorithm>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "kernel_action.h"

extern char** environ;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);  // a hung program is killed after this

// Closes every descriptor from first on, in a child between fork and exec:
// at once where the kernel has close_range (Linux 5.9 on), else one by one up
// to the limit of open files.
void close_from(int first) {
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
    rlimit files{};
    const rlim_t last =
        getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) close(static_cast<int>(fd));
}

// The test environment without POSIXLY_CORRECT, which the option scan reads,
// and with the launch's own entries in place of any of the same names.
std::vector<std::string> environment_for(const Launch& launch) {
    const auto set_by_launch = [&launch](std::string_view entry) {
        // The equals sign stays part of the name, so HOME=/root yields "HOME=" and cannot match an
        // entry for HOMEDIR.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (name == "POSIXLY_CORRECT=") return true;
        for (const std::string& own : launch.set_env) {
            if (std::string_view(own).substr(0, own.find('=') + 1) == name) return true;
        }
        return false;
    };
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!set_by_launch(*entry)) entries.emplace_back(*entry);
    }
    // These entries are not filtered, so a launch can still set POSIXLY_CORRECT itself.
    entries.insert(entries.end(), launch.set_env.begin(), launch.set_env.end());
    return entries;
}

// A seccomp filter under which each of the calls fails with its errno and
// every other call runs.
struct CallFilter {
    std::vector<sock_filter> code;
    // Points into code, which must neither grow nor move once make_filter has set this.
    sock_fprog program;
};

void make_filter(const std::vector<FailingCall>& calls, CallFilter& filter) {
    // Call numbers differ between architectures. On x86-64 the jump skips the first return and
    // loads the number; on another architecture every call is allowed.
    filter.code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const FailingCall& call : calls) {
        // A match falls through to the return with the errno; any other number skips that one
        // instruction and meets the next pair. Two calls thus make 4 + 2 * 2 + 1 = 9 instructions.
        filter.code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.number), 0, 1));
        filter.code.push_back(BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(call.error) & SECCOMP_RET_DATA)));
    }
    filter.code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.program = {static_cast<unsigned short>(filter.code.size()), filter.code.data()};
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// execve; the null pointer at the end is the terminator that execve needs.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Moves data between the helper and the running child until the given
// condition holds or nothing is left to read.
struct Pump {
    // The parent's ends of the channels; -1 marks one that is closed or was never there, and step
    // leaves it out.
    int in = -1;
    int out = -1;
    int err = -1;
    bool err_packets = false;
    // What is still to be written, as a view: the launch's input has to outlive the pump.
    std::string_view input;
    Outcome* outcome = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;

    // Takes the field by reference and sets it to -1, so that a second call does nothing and
    // cannot close a reused number.
    void close_fd(int& fd) {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }

    void drain(int& fd, std::string& into) {
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file and real errors both finish the descriptor; an interrupted read leaves
            // it for the next round.
            close_fd(fd);
        }
    }

    void receive_packet() {
        char buffer[65536];
        // A SOCK_SEQPACKET socket returns one message per recv, so each write of the program
        // becomes an entry of its own in packets, while err collects the joined text.
        const ssize_t n = recv(err, buffer, sizeof buffer, 0);
        if (n > 0) {
            outcome->packets.emplace_back(buffer, static_cast<size_t>(n));
            outcome->err.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close_fd(err);
        }
    }

    // One round of poll; false once every descriptor is done or time is up.
    bool step() {
        pollfd fds[3];
        nfds_t count = 0;
        if (in != -1) fds[count++] = {in, POLLOUT, 0};
        if (out != -1) fds[count++] = {out, POLLIN, 0};
        if (err != -1) fds[count++] = {err, POLLIN, 0};
        if (count == 0) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            return false;
        }
        // The wait is cut at 100 ms so that the deadline is looked at even when nothing moves; a
        // timeout or an interrupted poll counts as an empty round.
        if (poll(fds, count, 100) <= 0) return true;
        for (nfds_t i = 0; i < count; ++i) {
            // poll also reports hang-ups and errors that were not asked for; they go on to the
            // read or write below, which then finds the end.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in) {
                const ssize_t n = write(in, input.data(), input.size());
                if (n > 0) input.remove_prefix(static_cast<size_t>(n));
                // A reader that has gone makes the write fail with EPIPE; the rest of the input is
                // dropped, which closes the pipe below.
                if (n < 0 && errno != EINTR && errno != EAGAIN) input = {};
                if (input.empty()) close_fd(in);
            } else if (fds[i].fd == out) {
                drain(out, outcome->out);
            } else if (err_packets) {
                receive_packet();
            } else {
                drain(err, outcome->err);
            }
        }
        return true;
    }
};

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace

Outcome run(const Launch& launch, const std::function<void(Running&)>& while_running) {
    Outcome outcome;
    // Writing to a standard input whose reader has gone fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = launch.argv;
    std::vector<std::string> env = environment_for(launch);
    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(env);

    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "test set-up: pipe: " << std::strerror(errno);
        return outcome;
    }
    std::string error_file;
    switch (launch.error_sink) {
    case ErrorSink::kPipe:
    case ErrorSink::kBrokenPipe:
        if (pipe2(err, O_CLOEXEC) != 0) ADD_FAILURE() << "test set-up: pipe";
        if (launch.error_sink == ErrorSink::kBrokenPipe) {
            close(err[0]);
            err[0] = -1;
        }
        break;
    case ErrorSink::kPackets:
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err) != 0) {
            ADD_FAILURE() << "test set-up: socketpair";
        }
        break;
    case ErrorSink::kFile: {
        char path[] = "/tmp/timer-test-stderr-XXXXXX";
        const int fd = mkstemp(path);
        close(fd);
        error_file = path;
        err[1] = open(path, O_WRONLY | O_CLOEXEC);
        break;
    }
    case ErrorSink::kClosed:
        break;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    CallFilter filter;
    make_filter(launch.failing_calls, filter);
    std::vector<gid_t> groups;
    for (int group = 0; group < launch.supplementary_groups; ++group)
        groups.push_back(static_cast<gid_t>(100000 + group));

    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // A signal to ignore stays ignored from the fork on where the test
        // process ignores it already, so a test may signal from the start.
        // The C library's signal refuses its own two, which a process started
        // by its system or posix_spawn inherits ignored; the kernel's call
        // sets them too.
        const KernelAction default_action{SIG_DFL, 0, nullptr, 0};
        for (int sig = 1; sig < NSIG; ++sig) {
            if (std::find(launch.ignored_signals.begin(), launch.ignored_signals.end(), sig) ==
                launch.ignored_signals.end()) {
                kernel_sigaction(sig, &default_action, nullptr);
            }
        }
        const KernelAction ignore{SIG_IGN, 0, nullptr, 0};
        for (int sig : launch.ignored_signals) {
            kernel_sigaction(sig, &ignore, nullptr);
        }
        // A command that a test ends by quit leaves no core file behind,
        // unless the test asks for one.
        const rlimit core{launch.core_size, launch.core_size};
        setrlimit(RLIMIT_CORE, &core);
        if (launch.open_files.rlim_cur != 0 && setrlimit(RLIMIT_NOFILE, &launch.open_files) != 0) _exit(250);
        const rlimit processes{launch.processes, launch.processes};
        if (launch.processes != 0 && setrlimit(RLIMIT_NPROC, &processes) != 0) _exit(250);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : launch.blocked_signals) sigaddset(&blocked, sig);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        for (int sig : launch.pending_signals) raise(sig);
        if (!launch.root.empty() && (chroot(launch.root.c_str()) != 0 || chdir("/") != 0)) _exit(252);
        if (launch.user != 0 &&
            (setgroups(0, nullptr) != 0 || setgid(launch.user) != 0 || setuid(launch.user) != 0)) {
            _exit(251);
        }
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(254);
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (err[1] == -1) {
            close(2);
        } else {
            dup2(err[1], 2);
        }
        // The program starts with standard input, output and error alone, as
        // from a fresh shell, whatever the test runner left open.
        close_from(3);
        if (!groups.empty() && setgroups(groups.size(), groups.data()) != 0) _exit(249);
        if (!launch.failing_calls.empty() &&
            (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
             prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter.program) != 0)) {
            _exit(253);
        }
        if (launch.alarm_seconds != 0) alarm(launch.alarm_seconds);
        execve(argv[0], argv.data(), envp.data());
        const char message[] = "test set-up: execve failed\n";
        [[maybe_unused]] ssize_t n = write(1, message, sizeof message - 1);
        _exit(255);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    if (err[1] != -1) close(err[1]);

    Pump pump;
    pump.in = in[1];
    pump.out = out[0];
    pump.err =
        (launch.error_sink == ErrorSink::kPipe || launch.error_sink == ErrorSink::kPackets) ? err[0] : -1;
    pump.err_packets = launch.error_sink == ErrorSink::kPackets;
    pump.input = launch.input;
    pump.outcome = &outcome;
    pump.deadline = std::chrono::steady_clock::now() + kDeadline;
    if (pump.input.empty()) pump.close_fd(pump.in);

    if (while_running) {
        Running running{pid,
                        [&pump, &outcome](std::string_view text) {
                            while (outcome.out.find(text) == std::string::npos) {
                                if (pump.out == -1 || !pump.step()) return false;
                            }
                            return true;
                        },
                        &outcome};
        while_running(running);
    }
    while (pump.step()) {
    }
    if (pump.timed_out) {
        kill(-pid, SIGKILL);
        ADD_FAILURE() << "killed " << launch.argv[0] << " after it ran too long";
    }
    pump.close_fd(pump.in);
    pump.close_fd(pump.out);
    pump.close_fd(pump.err);
    while (wait4(pid, &outcome.status, 0, &outcome.usage) == -1 && errno == EINTR) {
    }
    if (!error_file.empty()) {
        outcome.err = read_file(error_file);
        unlink(error_file.c_str());
    }
    return outcome;
}

namespace {

// Whether the process is still a fork of this test program that has not yet
// started the program it was launched to run: until then it shows what this
// process ignores (a test run from the background of a shell ignores
// interrupt and quit), and the launch puts those back to their default
// before it starts the program.
bool not_yet_started(const std::string& folder) {
    std::error_code error;
    const auto started = std::filesystem::read_symlink(folder + "exe", error);
    return !error && started == std::filesystem::read_symlink("/proc/self/exe", error);
}

// Whether the signal cannot end the process at its default now: it ignores or
// catches it, or waits for signals in sigtimedwait, where the kernel shows the
// signals it waits for as unblocked. (Only the timer's own wait is taken for
// one that holds the signal.) A fork of this program that has not started
// its own yet guards nothing of its own.
bool guarded(pid_t pid, int signal) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/";
    if (not_yet_started(folder)) return false;
    std::ifstream status(folder + "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (mask & (1ULL << (signal - 1))) return true;
        }
    }
    std::ifstream call(folder + "syscall");
    long number = -1;
    return call >> number && number == SYS_rt_sigtimedwait;
}

}  // namespace

bool wait_until_guarded(pid_t pid, int signal, double seconds, std::chrono::microseconds pause) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (guarded(pid, signal)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

std::vector<pid_t> children_of(pid_t pid) {
    // Each thread lists the children that it started.
    std::vector<pid_t> children;
    // A process that has already gone gives an empty list, as opening its folder reports here and
    // does not throw.
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

std::string command_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

char process_state(pid_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type end_of_name = text.rfind(") ");
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? 0 : text[end_of_name + 2];
}

double processor_seconds_of(pid_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type end_of_name = text.rfind(") ");
    if (end_of_name == std::string::npos) return 0;
    // After the name: the state is field 3, user and system time 14 and 15.
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Gives 0 for a process that has gone or whose folder may not be read.
size_t open_descriptors(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        (void)entry;
        ++count;
    }
    return count;
}

void flood(pid_t pid, int signal) {
    for (int sent = 0;; ++sent) {
        if (kill(pid, signal) != 0) return;
        // kill still succeeds on a zombie, so the state has to be read as well; once in 100
        // signals keeps the flood dense.
        if (sent % 100 == 0 && process_state(pid) == 'Z') return;
    }
}

// Exit statuses stay at 0 to 255 and signals go below zero, so the two cannot be confused: death
// by SIGINT (2) gives -3. A status that is neither gives -1000.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -1 - WTERMSIG(status);
    return -1000;
}
