#include "install/chunk_patch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "zip/chunks.h"
#include "zip/member_writer.h"
#include "install/record.h"

namespace quellvar::road {

namespace {

using archive::Listed;

// The runs of chunks a patch fetches, fetched in order on a thread of
// their own while the writer copies what the disk holds, so that the
// transfers are in flight while the old bytes are read and hashed. What
// has come and not yet been taken is bounded, whatever the pack's size.
class RunsAhead {
public:
    struct Run {
        std::uint64_t first, length;
    };

    RunsAhead(const Source& source, std::vector<Run> runs)
        : source_(source), runs_(std::move(runs)), helper_([this] { fetch(); }) {}
    ~RunsAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        helper_.join();
    }
    RunsAhead(const RunsAhead&) = delete;
    RunsAhead& operator=(const RunsAhead&) = delete;

    // Hands the runs' next len bytes, in order, to sink. Throws what the
    // transfer threw.
    template <typename Sink>
    void take(std::uint64_t len, Sink&& sink) {
        while (len > 0) {
            std::string piece;
            {
                std::unique_lock lock(mutex_);
                came_.wait(lock, [&] { return !pieces_.empty() || ended_; });
                if (pieces_.empty()) {
                    if (error_) std::rethrow_exception(error_);
                    throw std::runtime_error("the fetched chunks ended early");
                }
                std::string& front = pieces_.front();
                if (front.size() <= len) {
                    piece = std::move(front);
                    pieces_.pop_front();
                } else {
                    piece = front.substr(0, len);
                    front.erase(0, len);
                }
                waiting_ -= piece.size();
            }
            room_.notify_one();
            sink(piece.data(), piece.size());
            len -= piece.size();
        }
    }

private:
    static constexpr std::size_t kAhead = 8 << 20;
    struct Stopped {};

    void fetch() {
        try {
            Source::Lane lane;
            for (const Run& r : runs_)
                source_.stream(lane, r.first, r.length, [this](std::string_view d) {
                    std::unique_lock lock(mutex_);
                    room_.wait(lock, [&] { return waiting_ < kAhead || stopping_; });
                    if (stopping_) throw Stopped{};
                    pieces_.emplace_back(d);
                    waiting_ += d.size();
                    lock.unlock();
                    came_.notify_one();
                });
        } catch (const Stopped&) {
        } catch (...) {
            const std::lock_guard lock(mutex_);
            error_ = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        came_.notify_one();
    }

    const Source& source_;
    const std::vector<Run> runs_;
    std::mutex mutex_;
    std::condition_variable came_, room_;
    std::deque<std::string> pieces_;
    std::size_t waiting_ = 0;
    bool ended_ = false, stopping_ = false;
    std::exception_ptr error_;
    std::jthread helper_;  // last: it starts once the rest stands
};

// Where the chunks the disk holds lie: the files are cut on a thread of
// their own, in order, and each chunk is known as soon as it is cut, so
// that the writer copies the first while the rest are still being cut.
class Held {
public:
    struct Place {
        std::size_t file;  // in the order the paths came
        std::uint64_t offset;
    };

    explicit Held(std::vector<std::string> paths)
        : paths_(std::move(paths)), helper_([this] { cut(); }) {}
    ~Held() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        helper_.join();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Where a chunk like c lies; waits until one is cut or every file has
    // been. Nothing when no file holds it.
    std::optional<Place> find(const chunks::Chunk& c) {
        std::unique_lock lock(mutex_);
        std::optional<Place> place;
        cut_.wait(lock, [&] { return (place = lookup(c)) || ended_; });
        return place;
    }

private:
    struct Stopped {};

    std::optional<Place> lookup(const chunks::Chunk& c) const {
        const auto it = places_.find(c.hash);
        if (it == places_.end() || it->second.length != c.length) return std::nullopt;
        return it->second.place;
    }

    void cut() {
        for (std::size_t f = 0; f < paths_.size(); ++f) {
            try {
                chunks::each_of_file(paths_[f], [&](std::uint64_t at, chunks::Chunk c) {
                    {
                        const std::lock_guard lock(mutex_);
                        if (stopping_) throw Stopped{};
                        places_.try_emplace(std::move(c.hash), Found{{f, at}, c.length});
                    }
                    cut_.notify_one();
                });
            } catch (const Stopped&) {
                break;
            } catch (const std::exception&) {
                // A file that cannot be read holds nothing more of use.
            }
        }
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        cut_.notify_one();
    }

    struct Found {
        Place place;
        std::uint32_t length;
    };
    const std::vector<std::string> paths_;
    std::mutex mutex_;
    std::condition_variable cut_;
    std::unordered_map<std::string, Found> places_;
    bool ended_ = false, stopping_ = false;
    std::jthread helper_;  // last: it starts once the rest stands
};

}  // namespace

bool patch_by_chunks(const Source& source, const Wanted& w, const Target& t, Progress* meter) {
    const Listed& m = *w.listed;
    if (m.chunks.empty() || m.method != 0 || !m.data || m.sha256.empty()) return false;
    // The files that may hold its chunks: the one at its path in the
    // folder (looked at as the commit sees it: nothing behind a link), and
    // what a road cut short had staged of it.
    std::vector<std::string> paths;
    if (record::TreeStamps(t.folder)(w.member.path)) paths.push_back(record::file_of(t.folder, w.member.path));
    if (const std::string cut = record::file_of(t.cut, w.member.path); platform::is_file(cut))
        paths.push_back(cut);
    if (paths.empty()) return false;
    std::deque<platform::ReadOnlyFile> files;
    try {
        for (const auto& path : paths) files.emplace_back(path);
    } catch (const std::runtime_error&) {
        return false;
    }

    // The member's bytes, in order, through the one writer, which holds
    // them to the member's size and SHA-256. A chunk the disk holds is
    // copied as soon as it is found; at the first it does not hold, every
    // file has been cut, and every run of chunks still to come that the
    // disk does not hold is fetched, one range each, while the rest is
    // copied.
    Held held(std::move(paths));
    std::optional<MemberWriter> writer;
    std::optional<RunsAhead> fetched;
    std::vector<char> buffer(chunks::kMax);
    try {
        for (std::size_t i = 0; i < m.chunks.size(); ++i) {
            const chunks::Chunk& c = m.chunks[i];
            const auto from = held.find(c);
            if (!from && !fetched) {
                std::vector<RunsAhead::Run> runs;
                std::uint64_t offset = 0;
                for (std::size_t k = 0; k < i; ++k) offset += m.chunks[k].length;
                bool any_held = i > 0;
                for (std::size_t k = i; k < m.chunks.size(); offset += m.chunks[k++].length) {
                    if (held.find(m.chunks[k])) {
                        any_held = true;
                    } else if (!runs.empty() && runs.back().first + runs.back().length == *m.data + offset) {
                        runs.back().length += m.chunks[k].length;
                    } else {
                        runs.push_back({*m.data + offset, m.chunks[k].length});
                    }
                }
                // Nothing on the disk is of use: the member comes whole
                // with the others.
                if (!any_held) return false;
                fetched.emplace(source, std::move(runs));
            }
            if (!writer) writer.emplace(w, archive::Destination(t.staging).path_of(w.member));
            if (meter) meter->add(c.length);
            if (!from) {
                fetched->take(c.length, [&](const char* d, std::size_t n) { writer->feed(d, n); });
                continue;
            }
            for (std::uint32_t got = 0; got < c.length;) {
                const std::size_t n =
                    files[from->file].read_at(from->offset + got, buffer.data() + got, c.length - got);
                if (n == 0) return false;  // cut short under us: fetched whole
                got += static_cast<std::uint32_t>(n);
            }
            writer->feed(buffer.data(), c.length);
        }
        writer->finish();
        return true;
    } catch (const MemberFailed&) {
        return false;
    }
}

}  // namespace quellvar::road
