// The process entry: "ping", "--version" and "--help" answer at once; anything else is an
// observer run. A run ends with status 0 after a stop the host asked for, or with the one
// fatal line and status 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/child_registry.hpp"
#include "common/thread.hpp"
#include "main/lifecycle.hpp"
#include "main/observe.hpp"
#include "main/version.hpp"
#include "protocol/envelope.hpp"
#include "protocol/observations.hpp"

namespace {

constexpr const char* kUsage =
    "usage: strimlet [options]      observe, one JSON line per observation on standard output\n"
    "       strimlet ping           print \"pong\" and exit\n"
    "       strimlet --version      print the version and exit\n"
    "       strimlet --help         print this text and exit\n"
    "options:\n"
    "  --enable-file-access         report file changes under the watched folders\n"
    "  --watch-paths A,B            the folders to watch (default ~/Documents,~/Desktop)\n"
    "  --enable-input-cadence       report input counts per window\n"
    "  --cadence-window-secs N      the window length in seconds (default 60)\n"
    "  --enable-meeting-presence    report meeting sessions\n"
    "environment: TAVIK_WORKSPACE_ID, TAVIK_SESSION_ID, STRIMLET_POLL_MS, TAVIK_CONSENT_TIER,\n"
    "  TAVIK_STUDIO_BUNDLE_ID, HOME (an absolute path; the identity lives in $HOME/.tavik)\n"
    "stop: SIGTERM, SIGINT or SIGHUP write the closing lines and exit with status 0\n";

// One answer on standard output; the status says whether all of it was written.
int answer(const std::string& text) {
    return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                               : 1;
}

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

    // Like the probe, these look only at the first argument and touch nothing.
    if (argc > 1 && std::strcmp(argv[1], "ping") == 0) return answer("pong\n");
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        return answer(std::string("strimlet ") + strimlet::kProgramVersion + " (envelope " +
                      strimlet::TavikEventEnvelopeV2::kEnvelopeVersion + ", observation " +
                      strimlet::kObservationVersion + ")\n");
    }
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) return answer(kUsage);

    const strimlet::HostLink host = strimlet::take_known_start_state();
    const strimlet::Result<void> result = strimlet::run_observe(argc, argv, host);
    // Workers may still be running: end now, with no static destructors under their feet.
    if (result.ok()) _exit(0);
    strimlet::end_all_children(std::chrono::milliseconds{2000});
    strimlet::write_diagnostic("[strimlet] fatal: " + result.error().text + "\n");
    _exit(1);
}
