// The shell-command timer: scans the options, runs the operands as one shell
// command line, reports its real time, and exits with status 0 once the shell
// has run.
#include "report.h"
#include "shell.h"

int main(int argc, char* argv[]) {
    Options options;
    const int first_operand = parse_options(argc, argv, options);
    if (first_operand == argc) {
        return 0;
    }
    const ShellRun run = run_shell(argv + first_operand);
    print_report(options, run.measurement);
    return run.exit_status;
}
