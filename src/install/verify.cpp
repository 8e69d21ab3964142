#include "install/verify.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "install/install.h"
#include "install/record.h"
#include "zip/member_writer.h"

namespace quellvar::verify {

Result check(const Target& t, Meter* meter, const std::atomic<bool>& stop) {
    Result result;
    if (install::status(t).kind != install::State::Whole) return result;
    auto rec = record::read(t.record);
    if (!rec) return result;
    result.checked = true;
    std::uint64_t bytes = 0;
    for (const record::Entry& e : *rec) bytes += e.size;
    if (meter) {
        meter->road(bytes, 0, 0, bytes);
        meter->doing(Meter::Doing::Verifying);
    }
    // Largest first, several at once: the disk is kept busy, and no big
    // file is left for the end alone.
    std::vector<record::Entry*> order;
    for (record::Entry& e : *rec) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->size > b->size; });
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<record::Entry*> bad;
    const auto work = [&] {
        // What the commit sees below the folder: nothing behind a link.
        record::TreeStamps stamps(t.folder);
        for (;;) {
            record::Entry* e = nullptr;
            {
                std::lock_guard lock(mutex);
                if (next == order.size() || stop) return;
                e = order[next++];
            }
            archive::Listed as_written;
            as_written.size = e->size;
            as_written.crc = e->crc;
            as_written.sha256 = e->sha256;
            std::uint64_t read = 0;
            bool cut = false;  // stopped part-way through this file
            const bool whole = stamps(e->path) &&
                               road::holds(record::file_of(t.folder, e->path), as_written, [&](std::size_t n) {
                                   read += n;
                                   if (meter) meter->placed(n);
                                   cut = stop;
                                   return !cut;
                               });
            if (cut) return;
            if (meter) meter->worked(e->size - std::min(read, e->size));
            if (!whole) {
                std::lock_guard lock(mutex);
                bad.push_back(e);
            }
        }
    };
    {
        const unsigned lanes = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        std::vector<std::jthread> helpers;
        for (unsigned i = 1; i < lanes; ++i) helpers.emplace_back(work);
        work();
    }
    result.stopped = stop;
    if (bad.empty()) return result;
    // Its stamp no longer says it stands as written: the next road reads
    // its bytes, finds them otherwise, and fetches it again.
    for (record::Entry* e : bad) {
        e->stamp = platform::Stamp{};
        result.damaged.push_back(e->path);
    }
    std::sort(result.damaged.begin(), result.damaged.end());
    try {
        record::write(t.record, *rec);
    } catch (const std::exception&) {
        // Without a record the road judges every file by its bytes: what is
        // damaged is fetched all the same.
        platform::discard(t.record);
        if (platform::kind_of(t.record) != platform::Kind::Missing)
            throw std::runtime_error("cannot mark the damaged files in " + t.record);
    }
    return result;
}

}  // namespace quellvar::verify
