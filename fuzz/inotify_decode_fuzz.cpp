// The inotify buffer decoder accepts any bytes: it never reads past the buffer, keeps the
// whole records before a cut one, and gives back exactly the records a well-formed buffer
// was built from, whatever NUL padding each name carries.
#include <sys/inotify.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/inotify_watcher.hpp"

namespace {

void append_record(std::vector<unsigned char>& out, const strimlet::InotifyRecord& r,
                   std::uint32_t padding) {
    inotify_event header{};
    header.wd = r.wd;
    header.mask = r.mask;
    header.cookie = r.cookie;
    header.len = static_cast<std::uint32_t>(r.name.size()) + padding;
    const auto* h = reinterpret_cast<const unsigned char*>(&header);
    out.insert(out.end(), h, h + sizeof header);
    out.insert(out.end(), r.name.begin(), r.name.end());
    out.insert(out.end(), padding, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The raw bytes as one read: whatever it decodes lies inside the buffer.
    const auto raw = strimlet::decode_inotify_buffer(data, size);
    std::size_t used = 0;
    for (const auto& r : raw.records) {
        if (r.name.find('\0') != std::string::npos) std::abort();
        used += sizeof(inotify_event) + r.name.size();
    }
    if (used > size || (!raw.malformed && raw.records.empty() && size != 0)) std::abort();

    // The same bytes read as a list of records, encoded the kernel's way and decoded back.
    std::vector<strimlet::InotifyRecord> built;
    std::vector<unsigned char> buffer;
    std::size_t at = 0;
    while (size - at >= 5) {
        strimlet::InotifyRecord r;
        r.wd = static_cast<int>(data[at]) - 1;
        r.mask = 1u << (data[at + 1] % 32);
        r.cookie = data[at + 2];
        const std::size_t name_len = std::min<std::size_t>(data[at + 3] % 64, size - at - 5);
        const std::uint32_t padding = data[at + 4] % 17;
        at += 5;
        for (std::size_t i = 0; i < name_len; ++i) {
            r.name.push_back(data[at + i] == 0 ? 'x' : static_cast<char>(data[at + i]));
        }
        at += name_len;
        append_record(buffer, r, r.name.empty() && padding == 0 ? 0 : padding);
        built.push_back(std::move(r));
    }
    const auto decoded = strimlet::decode_inotify_buffer(buffer.data(), buffer.size());
    if (decoded.malformed || decoded.records != built) std::abort();
    // Cut anywhere inside the last record: the ones before it survive, and the cut is noticed.
    if (!buffer.empty()) {
        const auto cut = strimlet::decode_inotify_buffer(buffer.data(), buffer.size() - 1);
        if (!cut.malformed || cut.records.size() + 1 != built.size()) std::abort();
        for (std::size_t i = 0; i < cut.records.size(); ++i) {
            if (!(cut.records[i] == built[i])) std::abort();
        }
    }
    return 0;
}
