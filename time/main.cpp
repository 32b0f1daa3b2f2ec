// The direct timer: scans the options, runs the command as its child, reports
// real, user and system time, and exits with the command's own status.
#include <sys/wait.h>

#include "direct.h"
#include "report.h"

int main(int argc, char* argv[]) {
    Options options;
    const int first_operand = parse_options(argc, argv, options);
    if (first_operand == argc) {
        return 0;
    }
    const DirectRun run = run_direct(argv + first_operand);
    print_report(options, run.measurement);
    return WIFSIGNALED(run.status) ? 1 : WEXITSTATUS(run.status);
}
