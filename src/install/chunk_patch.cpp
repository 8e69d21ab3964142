#include "install/chunk_patch.h"

#include <algorithm>
#include <atomic>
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

// The runs of chunks a patch fetches, cut into pieces of at most kPiece
// bytes and fetched several at once, each over a transfer of its own,
// on threads of their own while the writer copies what the disk holds: a
// big run of changed chunks does not ride one connection, and the
// transfers are in flight while the old bytes are read and hashed. The
// writer takes the pieces in order; what has come and not yet been taken
// is bounded by a few pieces, whatever the pack's size.
class RunsAhead {
public:
    struct Run {
        std::uint64_t first, length;
    };

    // meter, where given, hears of every byte that comes, and counted
    // counts them.
    RunsAhead(const Source& source, const std::vector<Run>& runs, Meter* meter, std::atomic<std::uint64_t>& counted)
        : source_(source), meter_(meter), counted_(counted) {
        for (const Run& r : runs)
            for (std::uint64_t at = 0; at < r.length; at += kPiece)
                pieces_.push_back({r.first + at, std::min<std::uint64_t>(kPiece, r.length - at), {}, false, nullptr});
        const unsigned n = std::min<std::size_t>(transfers_at_once(), std::max<std::size_t>(pieces_.size(), 1));
        for (unsigned k = 0; k < n; ++k) helpers_.emplace_back([this, k] { fetch(k); });
    }
    ~RunsAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        helpers_.clear();  // joined
    }
    RunsAhead(const RunsAhead&) = delete;
    RunsAhead& operator=(const RunsAhead&) = delete;

    // Hands the runs' next len bytes, in order, to sink. Throws what the
    // transfer threw.
    template <typename Sink>
    void take(std::uint64_t len, Sink&& sink) {
        while (len > 0) {
            std::unique_lock lock(mutex_);
            if (taken_ == pieces_.size()) throw std::runtime_error("the fetched chunks ended early");
            Piece& front = pieces_[taken_];
            came_.wait(lock, [&] { return front.came; });
            if (front.error) std::rethrow_exception(front.error);
            // The bytes stay where they are while the sink takes them: no
            // transfer writes to a piece that has come.
            lock.unlock();
            const std::uint64_t n = std::min<std::uint64_t>(len, front.bytes.size() - used_);
            sink(front.bytes.data() + used_, static_cast<std::size_t>(n));
            used_ += n;
            len -= n;
            if (used_ == front.bytes.size()) {
                lock.lock();
                std::string().swap(front.bytes);
                ++taken_;
                used_ = 0;
                lock.unlock();
                room_.notify_all();
            }
        }
    }

private:
    // Pieces come or under way, the one the writer takes among them: at
    // most 8 MiB held.
    static constexpr std::uint64_t kPiece = 2 << 20;
    static constexpr std::size_t kAhead = 4;
    struct Stopped {};
    struct Piece {
        std::uint64_t first, length;
        std::string bytes;
        bool came = false;
        std::exception_ptr error;
    };

    void fetch(unsigned turn) {
        Source::Lane lane(turn);
        for (;;) {
            std::size_t k;
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return next_ < taken_ + kAhead || stopping_; });
                if (stopping_ || next_ == pieces_.size()) return;
                k = next_++;
            }
            Piece& piece = pieces_[k];
            std::string bytes;
            std::exception_ptr error;
            try {
                bytes.reserve(static_cast<std::size_t>(piece.length));
                source_.stream(lane, piece.first, piece.length, [&](std::string_view d) {
                    if (stopping_) throw Stopped{};
                    bytes.append(d);
                    if (meter_) meter_->fetched(d.size());
                    counted_ += d.size();
                });
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                if (error && !failure_) failure_ = error;
                // A piece stopped by another's failure fails as that one did.
                piece.error = error ? failure_ : nullptr;
                piece.bytes = std::move(bytes);
                piece.came = true;
                if (error) stopping_ = true;
            }
            came_.notify_all();
            room_.notify_all();
            if (error) return;
        }
    }

    const Source& source_;
    Meter* meter_;
    std::atomic<std::uint64_t>& counted_;
    std::vector<Piece> pieces_;
    std::mutex mutex_;
    std::condition_variable came_, room_;
    std::size_t next_ = 0, taken_ = 0;
    std::uint64_t used_ = 0;  // of pieces_[taken_], by the writer alone
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;
    std::vector<std::jthread> helpers_;  // last: they start once the rest stands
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

std::vector<std::string> chunk_sources(const Wanted& w, const Target& t) {
    const Listed& m = *w.listed;
    if (m.chunks.empty() || m.method != 0 || !m.data || m.sha256.empty()) return {};
    // The one at its path in the folder (looked at as the commit sees it:
    // nothing behind a link), and what a road cut short had staged of it.
    std::vector<std::string> paths;
    if (record::TreeStamps(t.folder)(w.member.path)) paths.push_back(record::file_of(t.folder, w.member.path));
    if (const std::string cut = record::file_of(t.cut, w.member.path); platform::is_file(cut))
        paths.push_back(cut);
    return paths;
}

namespace {

// The patch itself; counted: the work it told meter of.
bool patch(const Source& source, const Wanted& w, const Target& t, Meter* meter, std::atomic<std::uint64_t>& counted) {
    const Listed& m = *w.listed;
    std::vector<std::string> paths = chunk_sources(w, t);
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
                if (meter)
                    for (const auto& r : runs) meter->more_to_fetch(r.length);
                fetched.emplace(source, runs, meter, counted);
            }
            if (!writer) writer.emplace(w, archive::Destination(t.staging).path_of(w.member));
            // A chunk's work is its fetch and its write: a chunk the disk
            // holds needs no fetch.
            if (meter) {
                meter->placed(c.length);
                if (from) meter->worked(c.length);
                counted += from ? 2 * c.length : c.length;
            }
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

}  // namespace

bool patch_by_chunks(const Source& source, const Wanted& w, const Target& t, Meter* meter) {
    std::atomic<std::uint64_t> counted{0};
    const bool patched = patch(source, w, t, meter, counted);
    // A member given up comes whole: the work counted for it is done again.
    if (!patched && meter && counted > 0) meter->more(0, counted);
    return patched;
}

}  // namespace quellvar::road
