// The bare cost of running a shell line through system, the floor of
// shtime's: "system direct LINE" calls system in the one thread there is,
// "system thread LINE" calls it in a second thread, as shtime does so that
// its first thread can be the init of the line.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

void* run(void* line) {
    [[maybe_unused]] const int status = std::system(static_cast<const char*>(line));
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    if (std::strcmp(argv[1], "direct") == 0) {
        run(argv[2]);
        return 0;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run, argv[2]) != 0) return 1;
    pthread_join(thread, nullptr);
    return 0;
}
