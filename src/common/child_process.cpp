#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "common/child_registry.hpp"

extern char** environ;

namespace strimlet {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a child may keep the pipe open without writing before we look whether it has
// already ended (a grandchild may hold the pipe after the child itself exited).
constexpr std::chrono::milliseconds kExitCheckInterval{50};

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Both ends close on exec from the moment they exist, so a child started by another thread
// never inherits our pipe and keeps it open past our child's end.
bool open_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

bool named_in(const char* entry, const std::vector<std::string_view>& names) {
    const std::string_view text(entry);
    const std::size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Our environment without the variables named in `without`; the strings stay ours.
std::vector<char*> environment_without(const std::vector<std::string_view>& without) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!named_in(*e, without)) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// Output first: if the pipe's write end happens to be 0 or 2, opening /dev/null there must
// come after it has been copied to 1.
int prepare_file_actions(FileActions& actions, int write_end) {
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), write_end, STDOUT_FILENO))
        return rc;
    if (int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                  O_RDONLY, 0)) {
        return rc;
    }
    return posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
}

// The observer ignores SIGPIPE, and an ignored signal stays ignored across exec; the child
// gets default dispositions and an empty mask, as if started from a shell. It leads its own
// process group so a kill at the deadline reaches whatever it started too.
int prepare_attributes(SpawnAttributes& attr) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    if (int rc = posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults)) return rc;
    if (int rc = posix_spawnattr_setpgroup(attr.get(), 0)) return rc;
    return posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Waits for `pid` after SIGKILL, which ends it promptly; the end of the process may reap it
// first, which is as good.
void reap_after_kill(pid_t pid) {
    int status = 0;
    while (!reap_counted_child(pid, &status))
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

// Non-blocking look at the child: true once it has ended and been reaped.
bool reap_if_ended(pid_t pid, int* status) { return reap_counted_child(pid, status); }

ChildRun kill_and_reap(pid_t pid, std::string output) {
    // The child leads its own group: the group still exists while the child is unreaped.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap_after_kill(pid);
    ChildRun run;
    run.end = ChildRun::End::timed_out;
    run.output = std::move(output);
    return run;
}

ChildRun ended(int status, std::string output) {
    ChildRun run;
    if (WIFEXITED(status)) {
        run.end = ChildRun::End::exited;
        run.exit_status = WEXITSTATUS(status);
    } else {
        run.end = ChildRun::End::signalled;
        run.exit_status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    run.output = std::move(output);
    return run;
}

int millis_until(SteadyClock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds{0}, cap).count());
}

// Reads whatever the pipe holds right now without waiting; false once the writer side closed.
bool drain_available(int fd, std::string& output) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Reads the child's output until the pipe closes, the child ends, or the deadline passes.
ChildRun collect(pid_t pid, int read_end, SteadyClock::time_point deadline) {
    std::string output;
    int status = 0;
    bool open = true;
    while (open) {
        if (SteadyClock::now() >= deadline) return kill_and_reap(pid, std::move(output));
        pollfd pfd{read_end, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, millis_until(deadline, kExitCheckInterval));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return kill_and_reap(pid, std::move(output));
        }
        if (ready == 0) {
            // Quiet pipe: the child may have ended while something it started holds the pipe.
            if (reap_if_ended(pid, &status)) {
                drain_available(read_end, output);
                return ended(status, std::move(output));
            }
            continue;
        }
        open = drain_available(read_end, output);
    }
    // The pipe closed; the child normally ends at once. Look again with a growing pause so a
    // child that closed its output but lingers still meets the deadline.
    auto pause = std::chrono::microseconds{50};
    while (!reap_if_ended(pid, &status)) {
        if (SteadyClock::now() >= deadline) return kill_and_reap(pid, std::move(output));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds{5000});
    }
    return ended(status, std::move(output));
}

}  // namespace

Result<ChildRun> run_child_capture(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds deadline,
                                   const std::vector<std::string_view>& unset_environment,
                                   int* start_error) {
    const auto failed_to_start = [start_error](int errnum, std::string text) {
        if (start_error != nullptr) *start_error = errnum;
        return Error{std::move(text)};
    };
    if (argv.empty()) {
        return failed_to_start(EINVAL, "cannot start a child process: no program named");
    }
    const auto until = SteadyClock::now() + deadline;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    if (!open_cloexec_pipe(fds)) {
        const int errnum = errno;
        return failed_to_start(errnum, "cannot start " + argv[0] +
                                           ": no pipe for its output: " + os_error_text(errnum));
    }
    FileActions actions;
    SpawnAttributes attr;
    int rc = prepare_file_actions(actions, fds[1]);
    if (rc == 0) rc = prepare_attributes(attr);
    std::vector<char*> env = environment_without(unset_environment);
    pid_t pid = -1;
    if (rc == 0) {
        rc = spawn_counted_child(
            [&](pid_t* started) {
                return posix_spawnp(started, args[0], actions.get(), attr.get(), args.data(),
                                    env.data());
            },
            &pid);
    }
    close_quietly(fds[1]);
    if (rc != 0) {
        close_quietly(fds[0]);
        return failed_to_start(rc, "cannot start " + argv[0] + ": " + os_error_text(rc));
    }
    const int flags = ::fcntl(fds[0], F_GETFL);
    if (flags >= 0) ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    ChildRun run = collect(pid, fds[0], until);
    close_quietly(fds[0]);
    return run;
}

}  // namespace strimlet
