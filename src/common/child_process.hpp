// Running a helper program (Git, for the repository lookup) as a child process and capturing
// what it prints. The child is found on the PATH and started from an argument vector, never
// through a shell, so no name or path can be read as shell syntax. Its standard input and
// standard error are /dev/null; its standard output comes back through a pipe. Every child is
// reaped, and one that outlives its deadline is killed (with everything it started) and reaped,
// so a stuck helper costs its caller one deadline and leaves nothing behind.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace strimlet {

struct ChildRun {
    enum class End {
        exited,     // ended on its own; `exit_status` holds its status
        signalled,  // ended by a signal it did not handle
        timed_out,  // still running at the deadline: killed and reaped
    };
    End end = End::exited;
    int exit_status = 0;
    std::string output;  // standard output as read up to the end, bytes as the child wrote them

    bool succeeded() const { return end == End::exited && exit_status == 0; }
};

// Runs argv[0], searched on the PATH, with `argv` as its arguments, inheriting the environment
// (less the variables named in `unset_environment`) and the working directory. Any thread;
// blocks until the child has ended and been reaped, or until `deadline` has passed and it has
// been killed and reaped. Fails only when the child
// cannot be started (no such program on the PATH, no pipe, no process); then `start_error`, when
// given, receives the errno of the step that failed, so a caller can tell a program that is not
// there (ENOENT) from a passing shortage of descriptors or processes (EMFILE, EAGAIN...).
Result<ChildRun> run_child_capture(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds deadline,
                                   const std::vector<std::string_view>& unset_environment = {},
                                   int* start_error = nullptr);

}  // namespace strimlet
