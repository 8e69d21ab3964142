#include "net/span_fetch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "settings/bounds.h"
#include "net/http.h"
#include "zip/member_writer.h"
#include "zip/name_text.h"

namespace quellvar::road {

namespace {

using archive::Listed;
using archive::Member;

// How often a part in flight says how far it has come.
constexpr std::uint64_t kPartlyEvery = 1 << 20;

// The name and extra field lengths a local header's fixed part gives, held
// to what the listing says of the member. Throws MemberFailed.
std::pair<std::size_t, std::size_t> local_lengths(const Listed& m, std::string_view header) {
    const auto le = [&](std::size_t at, int width) { return archive::little_endian(header, at, width); };
    if (le(0, 4) != 0x04034b50) throw member_failed(m, "no local header where the directory places it");
    if (le(8, 2) != m.method) throw member_failed(m, "its local header gives another method");
    return {le(26, 2), le(28, 2)};
}

// A whole local header held to the listing: its length.
std::uint64_t check_local_header(const Listed& m, std::string_view header) {
    constexpr std::size_t fixed = archive::kLocalHeaderBytes;
    const auto [name_len, extra_len] = local_lengths(m, header);
    // The same text as the directory's or the index's, as the one set of
    // name rules reads each side.
    if (archive::local_name(header.substr(fixed, name_len), header.substr(fixed + name_len, extra_len), m.raw_name) !=
        m.name)
        throw member_failed(m, "its local header gives another name");
    return fixed + name_len + extra_len;
}

// Reads one span's bytes as they arrive: skips what lies between members,
// reads a local header where the listing gives none of the data's place,
// and hands each member's data to its writer.
class SpanReader {
public:
    SpanReader(const Span& span, const archive::Destination& dest, Finished* finished, Meter* meter)
        : span_(span), dest_(dest), finished_(finished), meter_(meter), pos_(span.first) {}

    void feed(std::string_view data) {
        while (!data.empty()) {
            if (piece_ >= span_.pieces.size()) return;  // the bytes after the last member
            const Piece& p = span_.pieces[piece_];
            if (pos_ < p.from) {
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(p.from - pos_, data.size()));
                advance(data, skip);
                continue;
            }
            if (!writer_) {
                if (pos_ > p.from && !data_from_ && header_.empty())
                    throw std::runtime_error("members overlap in a range");
                if (p.header && !data_from_) {
                    if (!read_header(p, data)) continue;
                } else if (!data_from_) {
                    data_from_ = p.from;
                }
                open(p);
            }
            const std::uint64_t data_end = *data_from_ + p.wanted->listed->comp_size;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_end - pos_, data.size()));
            writer_->feed(data.data(), take);
            advance(data, take);
            if (pos_ == data_end) {
                end_member();
            } else {
                place(*p.wanted->listed, pos_ - *data_from_);
            }
        }
    }

    // What it told the meter was written.
    std::uint64_t placed() const { return placed_; }

    void finish() {
        // Members of no bytes end where the range does.
        while (piece_ < span_.pieces.size()) {
            const Piece& p = span_.pieces[piece_];
            if (writer_ && pos_ == *data_from_ + p.wanted->listed->comp_size) {
                end_member();
                continue;
            }
            if (writer_ || p.header || p.wanted->listed->comp_size != 0 || pos_ != p.from)
                throw std::runtime_error("a range ended before its last member");
            data_from_ = p.from;
            open(p);
        }
    }

private:
    void advance(std::string_view& data, std::size_t n) {
        data.remove_prefix(n);
        pos_ += n;
    }

    // The local header, gathered until whole; false while it is not.
    bool read_header(const Piece& p, std::string_view& data) {
        const Listed& m = *p.wanted->listed;
        constexpr std::size_t fixed = archive::kLocalHeaderBytes;
        const std::size_t want = header_.size() < fixed ? fixed : fixed + name_len_ + extra_len_;
        const std::size_t take = std::min(want - header_.size(), data.size());
        header_.append(data.substr(0, take));
        advance(data, take);
        if (header_.size() < want) return false;
        if (header_.size() == fixed) {
            const auto [name_len, extra_len] = local_lengths(m, header_);
            name_len_ = name_len;
            extra_len_ = extra_len;
            if (name_len_ + extra_len_ > 0) return false;
        }
        const std::uint64_t head = check_local_header(m, header_);
        // The header and the data both fit before the next member; nothing
        // here may wrap, whatever the numbers.
        if (p.to - p.from < head || p.to - p.from - head < m.comp_size)
            throw member_failed(m, "its data runs into the next member");
        data_from_ = p.from + head;
        return true;
    }

    void open(const Piece& p) {
        const Member& member = p.wanted->member;
        writer_ = std::make_unique<MemberWriter>(*p.wanted, dest_.path_of(member));
    }

    // The member's bytes written so far, as a share of its size by the
    // share of its stored bytes fed: a big member moves the bar as it
    // comes, not once whole.
    void place(const Listed& m, std::uint64_t fed) {
        if (!meter_ || m.comp_size == 0) return;
        const auto now = static_cast<std::uint64_t>(static_cast<double>(m.size) * static_cast<double>(fed) /
                                                    static_cast<double>(m.comp_size));
        if (now <= member_placed_ || now > m.size) return;
        meter_->placed(now - member_placed_);
        placed_ += now - member_placed_;
        member_placed_ = now;
    }

    void end_member() {
        writer_->finish();
        const std::uint64_t size = span_.pieces[piece_].wanted->listed->size;
        if (meter_ && size > member_placed_) {
            meter_->placed(size - member_placed_);
            placed_ += size - member_placed_;
        }
        member_placed_ = 0;
        if (finished_) finished_->add(*span_.pieces[piece_].wanted);
        writer_.reset();
        header_.clear();
        data_from_.reset();
        name_len_ = extra_len_ = 0;
        ++piece_;
    }

    const Span& span_;
    const archive::Destination& dest_;
    Finished* finished_;
    Meter* meter_;
    std::uint64_t placed_ = 0;         // told to the meter, in all
    std::uint64_t member_placed_ = 0;  // of that, the member's now
    std::uint64_t pos_;
    std::size_t piece_ = 0;
    std::unique_ptr<MemberWriter> writer_;
    std::string header_;
    std::size_t name_len_ = 0, extra_len_ = 0;
    std::optional<std::uint64_t> data_from_;
};

}  // namespace

std::vector<Span> spans_of(std::vector<Piece> pieces, std::uint64_t most) {
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
    std::vector<Span> spans;
    for (const Piece& p : pieces) {
        if (!spans.empty() && p.from - spans.back().end <= RANGE_GAP &&
            spans.back().end - spans.back().first < most) {
            spans.back().end = p.to;
            spans.back().pieces.push_back(p);
        } else {
            spans.push_back({p.from, p.to, {p}});
        }
    }
    return spans;
}

std::uint64_t data_start(const Source& source, const Listed& m) {
    if (m.data) return *m.data;
    Source::Lane lane;
    constexpr std::size_t fixed = archive::kLocalHeaderBytes;
    if (m.header + fixed > source.size()) throw member_failed(m, "its local header lies past the archive's end");
    std::string header = source.bytes(lane, m.header, fixed);
    const auto [name_len, extra_len] = local_lengths(m, header);
    if (m.header + fixed + name_len + extra_len > source.size())
        throw member_failed(m, "its local header runs past the archive's end");
    header += source.bytes(lane, m.header + fixed, name_len + extra_len);
    const std::uint64_t start = m.header + check_local_header(m, header);
    if (start + m.comp_size > source.size()) throw member_failed(m, "its data runs past the archive's end");
    return start;
}

unsigned transfers_at_once() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, RANGE_TRANSFERS);
}

void Finished::add(const Wanted& w) {
    std::lock_guard lock(mutex_);
    list_.push_back(&w);
}

std::vector<const Wanted*> Finished::list() {
    std::lock_guard lock(mutex_);
    return list_;
}

void fetch(const Source& source, const std::vector<Span>& spans, const archive::Destination& dest,
           Meter* meter, Finished* finished) {
    // Only a host's bytes count as fetched: a file on the disk is read.
    Meter* const fetched = source.remote() ? meter : nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex, sources_mutex;
    std::exception_ptr failure;
    // The hosts that sent parts of each split member, in its round now.
    std::map<const PartWriter*, std::set<const ranges::Host*>> sources;
    // A part of a round that is over stops where it is: its member comes
    // again whole, from other hosts.
    struct Over {};
    // A member whose bytes fail their hash was sent so by these hosts:
    // where others are left, they are avoided, and it comes again from
    // those. False where none is left.
    const auto blame = [&](const std::vector<const ranges::Host*>& by, std::exception_ptr why) {
        ranges::Hosts* hosts = source.hosts();
        if (!hosts) return false;
        for (const ranges::Host* h : by) hosts->failed(*h, why);
        return hosts->healthy() > 0;
    };
    // Bytes [at, at + len) of a split member in its round, from first in
    // the archive on, written where they belong. True when they were its
    // last.
    const auto fetch_part = [&](Source::Lane& lane, PartWriter& part, std::uint64_t round, std::uint64_t first,
                                std::uint64_t at, std::uint64_t len) {
        if (round != part.round()) return false;
        std::uint64_t came = at, told = at;
        lane.served.clear();
        try {
            source.stream(lane, first, len, [&](std::string_view data) {
                if (stop) throw std::runtime_error("stopped");
                if (!part.write(round, came, data.data(), data.size())) throw Over{};
                came += data.size();
                if (fetched) fetched->fetched(data.size());
                // A part's bytes are the member's, written where they belong.
                if (meter) meter->placed(data.size());
                if (came - told >= kPartlyEvery) {
                    part.partly(round, at, came - at);
                    told = came;
                }
            });
        } catch (const Over&) {
            return false;
        } catch (...) {
            // What came before the host stopped is kept.
            if (came > at) part.done(round, at, came - at);
            throw;
        }
        {
            std::lock_guard lock(sources_mutex);
            if (round == part.round()) sources[&part].insert(lane.served.begin(), lane.served.end());
        }
        return part.done(round, at, len);
    };
    // A split member that failed whole: every part comes again, from hosts
    // that sent none of it, as long as there are any. Where some of it came
    // from the disk (what a cut road kept, which a lost write may have
    // left wrong), it comes again first from the same hosts.
    const auto fetch_again = [&](Source::Lane& lane, PartWriter& part, std::uint64_t start, std::exception_ptr why) {
        for (bool innocent = part.took_from_disk();; innocent = false) {
            std::vector<const ranges::Host*> by;
            {
                std::lock_guard lock(sources_mutex);
                by.assign(sources[&part].begin(), sources[&part].end());
                sources[&part].clear();
            }
            if (!innocent && !blame(by, why)) std::rethrow_exception(why);
            part.restart();
            // All of it comes again, and is written again.
            if (meter) {
                const Listed& m = *part.wanted().listed;
                meter->more(source.remote() ? m.comp_size : 0, (source.remote() ? m.comp_size : 0) + m.size);
            }
            try {
                bool whole = false;
                const std::uint64_t round = part.round();
                for (const auto& [at, len] : part.missing(PART_BYTES))
                    whole = fetch_part(lane, part, round, start + at, at, len);
                if (whole && finished) finished->add(part.wanted());
                return;
            } catch (const MemberFailed&) {
                why = std::current_exception();
            }
        }
    };
    const auto work = [&](std::size_t turn) {
        try {
            Source::Lane lane(turn);
            for (std::size_t i; !stop && (i = next++) < spans.size();) {
                const Span& span = spans[i];
                if (span.part) {
                    try {
                        if (fetch_part(lane, *span.part, span.part_round, span.first, span.part_at,
                                       span.end - span.first) &&
                            finished)
                            finished->add(span.part->wanted());
                    } catch (const MemberFailed&) {
                        fetch_again(lane, *span.part, span.first - span.part_at, std::current_exception());
                    }
                    continue;
                }
                for (;;) {
                    lane.served.clear();
                    std::uint64_t came = 0;
                    SpanReader reader(span, dest, finished, meter);
                    try {
                        source.stream(lane, span.first, span.end - span.first, [&](std::string_view data) {
                            if (stop) throw std::runtime_error("stopped");
                            reader.feed(data);
                            came += data.size();
                            if (fetched) fetched->fetched(data.size());
                        });
                        reader.finish();
                        break;
                    } catch (const MemberFailed&) {
                        if (!blame(lane.served, std::current_exception())) throw;
                        // The span comes again from the other hosts: what
                        // came of it, and was written, is work once more.
                        if (meter) meter->more(fetched ? came : 0, (fetched ? came : 0) + reader.placed());
                    }
                }
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            // The first failure is the reason; the others only followed it.
            if (!failure) failure = std::current_exception();
            stop = true;
        }
    };
    const unsigned transfers =
        static_cast<unsigned>(std::min<std::size_t>(spans.size(), transfers_at_once()));
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < transfers; ++t) helpers.emplace_back(work, t);
        work(0);
    }
    if (failure) std::rethrow_exception(failure);
}
}  // namespace quellvar::road
