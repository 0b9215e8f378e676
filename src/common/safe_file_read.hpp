// Reading a small file that another process may name or control (/proc/PID/..., a sandbox's
// .flatpak-info, desktop entries, the identity files): the open never follows a final
// symbolic link (unless asked to) and never waits (a FIFO or device planted there would block a
// plain open or read forever, or never end), only a regular file is read, and never more than a
// bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace strimlet {

// Desktop entries are the one kind followed through a final link: Flatpak exports them as
// links into its installations. Everything a process plants for us is refused.
enum class FinalLink { follow, refuse };

struct SafeFileRead {
    enum class Outcome {
        read,         // `bytes` holds the whole file
        missing,      // no such file (or a folder on the way is missing)
        link,         // the last component is a symbolic link, dangling or not; not followed
        not_regular,  // a FIFO, socket, device or folder
        too_large,    // more than the bound; nothing is kept
        failed,       // any other failure; `errnum` says which
    };
    Outcome outcome = Outcome::failed;
    std::string bytes;
    std::uint32_t owner_uid = 0;  // of the opened file, when it was opened
    std::uint32_t mode = 0;       // its permission bits, when it was opened
    int errnum = 0;               // the failure's errno, when there was one

    bool ok() const { return outcome == Outcome::read; }
};

// Any thread; never blocks on the file's kind (only on the file system itself). Reads at most
// `max_bytes`; a longer file, /proc files whose size shows as 0 included, is `too_large`.
SafeFileRead safe_read_file(const std::string& path, std::size_t max_bytes,
                            FinalLink final_link = FinalLink::refuse);

}  // namespace strimlet
