/* The smallest launcher that does what the direct timer does: vfork, execvp,
   wait4. It writes the child's maximum resident set size in kilobytes to
   standard error, as the figure to hold the timer's own against. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    if (argc < 2) return 2;
    pid_t pid = vfork();
    if (pid == -1) return 1;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    fprintf(stderr, "%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
