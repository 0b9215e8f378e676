// The process entry: a "ping" probe answers at once; anything else is an observer run whose
// error, if it comes back, becomes the one fatal line and status 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/thread.hpp"
#include "main/observe.hpp"

namespace {

// A host may start us with a standard descriptor closed; a later open would then take its
// number and lines would land in the wrong file.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened < 0) std::abort();
        if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    // A closed standard output must show up as a failed write, which the fatal path reports,
    // instead of a silent death by signal.
    signal(SIGPIPE, SIG_IGN);

    if (argc > 1 && std::strcmp(argv[1], "ping") == 0) {
        const char pong[] = "pong\n";
        return write(STDOUT_FILENO, pong, sizeof pong - 1) == static_cast<ssize_t>(sizeof pong - 1)
                   ? 0
                   : 1;
    }

    const strimlet::Result<void> result = strimlet::run_observe(argc, argv);
    if (result.ok()) return 0;
    strimlet::write_diagnostic("[strimlet] fatal: " + result.error().text + "\n");
    // Workers may still be running: end now, with no static destructors under their feet.
    _exit(1);
}
