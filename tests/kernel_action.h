// The kernel's record of a signal's disposition, for the rt_sigaction system
// call, which reads and sets any signal, the C library's own two included
// (its sigaction refuses them). The tests and their fixtures use it to know
// what a process was given without the code under test.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// Sets (when action is given) and reads (when old is) a signal's disposition.
inline long kernel_sigaction(int signal_number, const KernelAction* action, KernelAction* old) {
    return syscall(SYS_rt_sigaction, signal_number, action, old, _NSIG / 8);
}
