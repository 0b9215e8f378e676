#include "main/identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/crypto.hpp"
#include "common/safe_file_read.hpp"
#include "common/utf8.hpp"

namespace strimlet {
namespace {

constexpr const char* kDeviceIdFile = "strimlet-device-id";
constexpr const char* kSecretFile = "strimlet-hmac-secret";
constexpr const char* kTempMarker = ".tmp-";

Error os_failure(const std::string& what, int errnum) {
    return Error{what + ": " + os_error_text(errnum)};
}

// Both files are tiny; a bound keeps a file swapped for something endless from filling memory.
constexpr std::size_t kMaxDeviceIdBytes = 4096;
constexpr std::size_t kSecretBytes = 32;

// The data directory's files are read without following a link or waiting on a FIFO, and only
// when they are the user's own regular files: anything else in their place is not the identity
// this program wrote, and is replaced.
SafeFileRead read_identity_file(const std::string& path, std::size_t max_bytes) {
    SafeFileRead read = safe_read_file(path, max_bytes);
    if (read.ok() && read.owner_uid != ::geteuid()) {
        read.outcome = SafeFileRead::Outcome::not_regular;
        read.bytes.clear();
    }
    return read;
}

// Temporary files carry the writer's pid, so a later run can tell a crashed writer's leftover
// from a file that an observer starting at the same moment is still writing.
std::string temp_path_for(const std::string& final_path) {
    const std::filesystem::path p(final_path);
    std::string name = ".";
    name.append(p.filename().string());
    name.append(kTempMarker);
    name.append(std::to_string(::getpid()));
    return (p.parent_path() / name).string();
}

void remove_stale_temp_files(const std::string& data_dir) {
    DIR* dir = ::opendir(data_dir.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        const std::size_t marker = name.rfind(kTempMarker);
        if (name.empty() || name.front() != '.' || marker == std::string_view::npos) continue;
        const std::string pid_text(
            name.substr(marker + std::char_traits<char>::length(kTempMarker)));
        char* end = nullptr;
        const long pid = std::strtol(pid_text.c_str(), &end, 10);
        if (pid_text.empty() || *end != '\0' || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        ::unlink((data_dir + "/" + std::string(name)).c_str());
    }
    ::closedir(dir);
}

// Writes `content` to a temporary file beside `final_path`, durably, with `mode`.
Result<std::string> write_temp_file(const std::string& final_path, std::string_view content,
                                    mode_t mode) {
    const std::string temp = temp_path_for(final_path);
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_failure("writing " + temp + " failed", errno);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return os_failure("writing " + temp + " failed", err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_failure("writing " + temp + " failed", err);
    }
    return temp;
}

enum class Placement { created, existed };

// Moves a fully written temporary file into place. Where no file existed, a file that appeared
// meanwhile is never replaced (link fails with EEXIST): the caller then reads the winner's.
// Where an unusable file is being replaced, rename over it.
Result<Placement> place_file(const std::string& temp, const std::string& final_path, bool replace) {
    if (replace) {
        if (::rename(temp.c_str(), final_path.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            return os_failure("writing " + final_path + " failed", err);
        }
        return Placement::created;
    }
    const int rc = ::link(temp.c_str(), final_path.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (rc == 0) return Placement::created;
    if (err == EEXIST) return Placement::existed;
    return os_failure("writing " + final_path + " failed", err);
}

Result<Placement> store_new_file(const std::string& path, std::string_view content, mode_t mode,
                                 bool replace) {
    auto temp = write_temp_file(path, content, mode);
    if (!temp) return temp.error();
    return place_file(*temp, path, replace);
}

std::optional<std::string> usable_device_id(const SafeFileRead& read) {
    if (!read.ok() || !is_valid_utf8(read.bytes)) return std::nullopt;
    const std::string_view trimmed = trim_unicode_whitespace(read.bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A key of any other length is not one this program made, and one that others may read or
// write makes every process-name hash computable by them; an empty one would too.
bool usable_secret(const SafeFileRead& read) {
    return read.ok() && read.bytes.size() == kSecretBytes && (read.mode & 077) == 0;
}

}  // namespace

std::string join_path(std::string_view base, std::string_view rest) {
    if (base.empty()) return std::string(rest);
    return (std::filesystem::path(std::string(base)) / std::string(rest)).string();
}

std::string expand_tilde_path(std::string_view text, const std::optional<std::string>& home) {
    if (text.size() >= 2 && text[0] == '~' && text[1] == '/') {
        return join_path(home.value_or(""), text.substr(2));
    }
    return std::string(text);
}

std::optional<std::string> usable_home(std::optional<std::string> home) {
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    return home;
}

Result<std::string> tavik_dir(const std::optional<std::string>& home) {
    if (!home) return Error{"HOME not set"};
    const std::string dir = join_path(*home, ".tavik");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        // A file in the folder's place is "Not a directory" with GNU's C++ library and "File
        // exists" with LLVM's (Apple's); the first says what the user has to move away.
        std::error_code kind_ec;
        const bool blocked_by_file =
            std::filesystem::exists(dir, kind_ec) && !std::filesystem::is_directory(dir, kind_ec);
        return os_failure("creating the data directory " + dir + " failed",
                          blocked_by_file ? ENOTDIR : ec.value());
    }
    return dir;
}

Result<std::string> generate_device_id() {
    auto bytes = secure_random_bytes(16);
    if (!bytes) return bytes.error();
    std::string& b = *bytes;
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
    return "dev_" + hex_lower(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}

Result<std::string> load_or_create_device_id(const std::string& data_dir) {
    remove_stale_temp_files(data_dir);
    const std::string path = join_path(data_dir, kDeviceIdFile);
    const SafeFileRead read = read_identity_file(path, kMaxDeviceIdBytes);
    if (auto id = usable_device_id(read)) return *id;

    auto fresh = generate_device_id();
    if (!fresh) return fresh.error();
    // A file that exists but is unusable is replaced; a missing one is created exclusively.
    const bool replace = read.outcome != SafeFileRead::Outcome::missing;
    auto placed = store_new_file(path, *fresh, 0666, replace);
    if (!placed) return placed.error();
    if (*placed == Placement::created) return *fresh;
    // Another observer created the file first: agree on its identifier.
    if (auto id = usable_device_id(read_identity_file(path, kMaxDeviceIdBytes))) return *id;
    auto replaced = store_new_file(path, *fresh, 0666, true);
    if (!replaced) return replaced.error();
    return *fresh;
}

Result<std::string> load_or_create_hmac_secret(const std::string& data_dir) {
    remove_stale_temp_files(data_dir);
    const std::string path = join_path(data_dir, kSecretFile);
    // One byte more than a key, so a longer file shows as too large without reading it all.
    const SafeFileRead read = read_identity_file(path, kSecretBytes + 1);
    if (read.outcome == SafeFileRead::Outcome::failed) {
        return os_failure("reading " + path + " failed", read.errnum);
    }
    if (usable_secret(read)) return read.bytes;

    auto fresh = secure_random_bytes(kSecretBytes);
    if (!fresh) return fresh.error();
    const bool replace = read.outcome != SafeFileRead::Outcome::missing;
    auto placed = store_new_file(path, *fresh, 0600, replace);
    if (!placed) return placed.error();
    if (*placed == Placement::created) return *fresh;
    const SafeFileRead winner = read_identity_file(path, kSecretBytes + 1);
    if (winner.outcome == SafeFileRead::Outcome::failed) {
        return os_failure("reading " + path + " failed", winner.errnum);
    }
    if (usable_secret(winner)) return winner.bytes;
    auto replaced = store_new_file(path, *fresh, 0600, true);
    if (!replaced) return replaced.error();
    return *fresh;
}

}  // namespace strimlet
