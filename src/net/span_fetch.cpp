#include "net/span_fetch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

namespace {

// The spans shared among the lanes. Each lane takes a run of them and
// streams it in one request as far as their gaps allow, so that no
// connection waits a round trip between spans or parts: runs of many round
// trips' worth (up to kMost), shorter as less is left (down to kLeast), so
// that the lanes end together; a lane added later takes the next run, and
// one that stops ends its run first. No lane takes over the end of
// another's request: ending a transfer early throws away what the host had
// already sent of it, which would come twice.
class Shares {
public:
    static constexpr std::uint64_t kLeast = 2 * PART_BYTES;
    static constexpr std::uint64_t kMost = 16 * PART_BYTES;

    explicit Shares(const std::vector<Span>& spans) : before_(spans.size() + 1, 0) {
        for (std::size_t i = 0; i < spans.size(); ++i) before_[i + 1] = before_[i] + (spans[i].end - spans[i].first);
        if (!spans.empty()) left_.push_back({0, spans.size()});
    }

    // A lane begins: a share of its own (lane: its number, at most
    // RANGE_MOST).
    void join(unsigned lane) {
        std::lock_guard lock(mutex_);
        claims_[lane] = {};
        retiring_[lane] = false;
        ++live_;
        joined_ = std::max(joined_, lane + 1);
    }

    // The lane's next run: the next of what is left, a share of it for
    // each lane. False: none is left, or the lane is to stop.
    bool take(unsigned lane) {
        std::lock_guard lock(mutex_);
        Claim& mine = claims_[lane];
        if (retiring_[lane]) return false;
        // A lane that finds nothing ends, and counts no more: no lane
        // leaves a run to it.
        const auto none = [&] {
            retiring_[lane] = true;
            --live_;
            return false;
        };
        if (!left_.empty()) {
            std::uint64_t rest = 0;
            for (const Claim& c : left_) rest += before_[c.end] - before_[c.next];
            // The last runs a few seconds long at a lane's rate, a part at
            // least: on a slow line, lanes then end within moments of
            // each other.
            const std::uint64_t least =
                std::clamp<std::uint64_t>(lane_rate_.load(std::memory_order_relaxed) * 3, PART_BYTES, kLeast);
            const std::uint64_t want = std::clamp<std::uint64_t>(rest / (2 * std::max(live_, 1u)), least, kMost);
            Claim& first = left_.front();
            std::size_t to = first.next + 1;
            while (to < first.end && before_[to] - before_[first.next] < want) ++to;
            mine = {first.next, to};
            first.next = to;
            if (first.next == first.end) left_.pop_front();
            return true;
        }
        return none();
    }

    // The span the lane is to begin next, and where its run ends now.
    std::pair<std::size_t, std::size_t> run(unsigned lane) const {
        std::lock_guard lock(mutex_);
        return {claims_[lane].next, claims_[lane].end};
    }

    // The lane begins span i, the next of its run.
    void begin(unsigned lane, std::size_t i) {
        std::lock_guard lock(mutex_);
        Claim& mine = claims_[lane];
        if (i != mine.next || i >= mine.end) throw std::logic_error("a lane began a span not its own");
        ++mine.next;
    }

    // What a lane fetches a second now, as last measured; 0 until then.
    void lane_rate(std::uint64_t bytes_per_second) { lane_rate_.store(bytes_per_second, std::memory_order_relaxed); }

    // Whether a lane that joined now would find work.
    bool more_to_take() const {
        std::lock_guard lock(mutex_);
        return !left_.empty();
    }

    // Lanes (those that joined last first) stop once their run is done
    // until most are left; how many are left.
    unsigned keep(unsigned most) {
        std::lock_guard lock(mutex_);
        for (unsigned k = joined_; k-- > 0 && live_ > most;)
            if (!retiring_[k]) {
                retiring_[k] = true;
                --live_;
            }
        return live_;
    }
    // A host asked the lane to wait before its run's first byte: where
    // more than least are left, it stops, its run left for them. False: it
    // is among the least, and waits.
    bool leave(unsigned lane, unsigned least) {
        std::lock_guard lock(mutex_);
        if (live_ <= std::max(least, 1u) || retiring_[lane]) return false;
        retiring_[lane] = true;
        --live_;
        Claim& mine = claims_[lane];
        if (mine.next < mine.end) left_.push_front(mine);
        mine = {};
        return true;
    }
    // Whether every span was begun by some lane: else the lanes ended
    // with work left (a fault of this program's, never to pass for done).
    bool all_begun() const {
        std::lock_guard lock(mutex_);
        if (!left_.empty()) return false;
        for (const Claim& c : claims_)
            if (c.next < c.end) return false;
        return true;
    }
    unsigned live() const {
        std::lock_guard lock(mutex_);
        return live_;
    }

private:
    struct Claim {
        std::size_t next = 0, end = 0;
    };

    std::vector<std::uint64_t> before_;  // the spans' bytes before each
    mutable std::mutex mutex_;
    std::deque<Claim> left_;  // what no lane has taken, in order
    std::array<Claim, RANGE_MOST> claims_{};
    std::array<bool, RANGE_MOST> retiring_{};
    unsigned live_ = 0;
    unsigned joined_ = 0;  // lanes 0 to joined_ - 1 have joined
    std::atomic<std::uint64_t> lane_rate_{UINT64_MAX / 4};  // unknown: as fast as can be
};

}  // namespace

void fetch(const Source& source, const std::vector<Span>& spans, const archive::Destination& dest,
           Meter* meter, Finished* finished) {
    // Only a host's bytes count as fetched: a file on the disk is read.
    Meter* const fetched = source.remote() ? meter : nullptr;
    std::atomic<bool> stop{false};
    std::mutex failure_mutex, sources_mutex;
    std::exception_ptr failure;
    // Every byte the lanes have read, for the rate the number of lanes
    // is judged by.
    std::atomic<std::uint64_t> came_in{0};
    // The lanes' end, a host's wait and a failure are told here.
    std::mutex crew_mutex;
    std::condition_variable crew_changed;
    std::atomic<bool> growing{source.remote()};
    // The lanes left once a host asked for a wait: 0 until one does.
    std::atomic<unsigned> busy_least{0};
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
    // the archive on, written where they belong, in a request of their
    // own. True when they were its last.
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
                came_in += data.size();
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
    // A span of members whose bytes failed their check, taken again from
    // other hosts in a request of its own, as long as there are any.
    const auto fetch_span_again = [&](Source::Lane& lane, const Span& span, std::vector<const ranges::Host*> by,
                                      std::exception_ptr why) {
        for (;;) {
            if (!blame(by, why)) std::rethrow_exception(why);
            lane.served.clear();
            std::uint64_t came = 0;
            SpanReader reader(span, dest, finished, meter);
            try {
                source.stream(lane, span.first, span.end - span.first, [&](std::string_view data) {
                    if (stop) throw std::runtime_error("stopped");
                    reader.feed(data);
                    came_in += data.size();
                    came += data.size();
                    if (fetched) fetched->fetched(data.size());
                });
                reader.finish();
                return;
            } catch (const MemberFailed&) {
                by = lane.served;
                why = std::current_exception();
                if (meter) meter->more(fetched ? came : 0, (fetched ? came : 0) + reader.placed());
            }
        }
    };
    Shares shares(spans);
    // One lane's run of spans, [i, j) in one request: each span's bytes
    // to its member's writer or its part, in turn.
    struct Run {
        std::size_t next;  // the span to begin next
        std::size_t open = SIZE_MAX;  // the span under way
        std::uint64_t pos;  // where the bytes have come to in the archive
        std::optional<SpanReader> reader;
        std::uint64_t round = 0, came = 0, told = 0;
        bool over = false;  // the part's round is over: its bytes go nowhere
    };
    const auto work = [&](unsigned id) {
        try {
            Source::Lane lane(id);
            // Whether no byte of the run under way has come yet; whether
            // the lane left its run to the others.
            bool fresh = true, left = false;
            lane.on_busy = [&](std::chrono::seconds wait) {
                // Fewer connections, and the wait: no more lanes; half of
                // those there were when the host first asked stop (this
                // one, where it has not begun its run), the others wait.
                growing = false;
                unsigned least = busy_least.load();
                if (least == 0) {
                    busy_least.compare_exchange_strong(least, std::max(1u, shares.live() / 2));
                    least = busy_least.load();
                }
                if (fresh && shares.leave(id, least)) {
                    left = true;
                    return false;
                }
                std::unique_lock lock(crew_mutex);
                crew_changed.wait_for(lock, wait, [&] { return stop.load(); });
                return !stop;
            };
            while (!stop && shares.take(id)) {
                for (;;) {
                    const auto [i, end] = shares.run(id);
                    if (i >= end) break;
                    // As far as the spans lie close together.
                    std::size_t j = i + 1;
                    while (j < end && spans[j].first >= spans[j - 1].end && spans[j].first - spans[j - 1].end <= RANGE_GAP)
                        ++j;
                    Run run{i, SIZE_MAX, spans[i].first, std::nullopt};
                    fresh = true;
                    const auto open = [&] {
                        shares.begin(id, run.next);
                        run.open = run.next++;
                        const Span& s = spans[run.open];
                        // Only the host asked now sends this span's bytes.
                        if (!lane.served.empty()) lane.served.erase(lane.served.begin(), lane.served.end() - 1);
                        if (s.part) {
                            run.round = s.part_round;
                            run.came = run.told = s.part_at;
                            run.over = s.part_round != s.part->round();
                        } else {
                            run.reader.emplace(s, dest, finished, meter);
                        }
                    };
                    const auto close = [&] {
                        const Span& s = spans[run.open];
                        if (s.part) {
                            if (!run.over) {
                                {
                                    std::lock_guard lock(sources_mutex);
                                    if (run.round == s.part->round())
                                        sources[s.part].insert(lane.served.begin(), lane.served.end());
                                }
                                if (s.part->done(run.round, s.part_at, s.end - s.first) && finished)
                                    finished->add(s.part->wanted());
                            }
                        } else {
                            run.reader->finish();
                            run.reader.reset();
                        }
                        run.open = SIZE_MAX;
                    };
                    const auto feed = [&](std::string_view data) {
                        const Span& s = spans[run.open];
                        if (s.part) {
                            if (run.over) return;
                            if (!s.part->write(run.round, run.came, data.data(), data.size())) {
                                run.over = true;
                                return;
                            }
                            run.came += data.size();
                            if (meter) meter->placed(data.size());
                            if (run.came - run.told >= kPartlyEvery) {
                                s.part->partly(run.round, s.part_at, run.came - s.part_at);
                                run.told = run.came;
                            }
                        } else {
                            run.reader->feed(data);
                        }
                        if (fetched) fetched->fetched(data.size());
                    };
                    try {
                        source.stream(lane, spans[i].first, spans[j - 1].end - spans[i].first,
                                      [&](std::string_view data) {
                                          if (stop) throw std::runtime_error("stopped");
                                          came_in += data.size();
                                          fresh = false;
                                          while (!data.empty()) {
                                              if (run.open == SIZE_MAX) open();
                                              const Span& s = spans[run.open];
                                              // What lies between two spans goes nowhere.
                                              const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  (run.pos < s.first ? s.first : s.end) - run.pos, data.size()));
                                              if (run.pos >= s.first) feed(data.substr(0, n));
                                              data.remove_prefix(n);
                                              run.pos += n;
                                              if (run.pos == s.end) close();
                                          }
                                      });
                        // Spans of no bytes at the run's end.
                        while (run.next < j || run.open != SIZE_MAX) {
                            if (run.open == SIZE_MAX) open();
                            if (run.pos != spans[run.open].end)
                                throw std::runtime_error("a range ended before its last member");
                            close();
                        }
                    } catch (const ranges::Busy&) {
                        // It left its run to the others; a host that
                        // never stops asking has failed.
                        if (!left) throw;
                        break;
                    } catch (const MemberFailed&) {
                        if (run.open == SIZE_MAX) throw;
                        // Taken again here, whatever a host asks: this lane
                        // waits rather than leave it.
                        fresh = false;
                        const Span& s = spans[run.open];
                        if (s.part) {
                            fetch_again(lane, *s.part, s.first - s.part_at, std::current_exception());
                        } else {
                            // What came of it, and was written, is work once more.
                            const std::uint64_t came = fetched && run.pos > s.first ? run.pos - s.first : 0;
                            if (meter) meter->more(came, came + run.reader->placed());
                            // Its writer lets go of the member before another writes it.
                            run.reader.reset();
                            run.open = SIZE_MAX;
                            fetch_span_again(lane, s, lane.served, std::current_exception());
                        }
                    } catch (...) {
                        // What came of a part before the host stopped is kept.
                        if (run.open != SIZE_MAX) {
                            const Span& s = spans[run.open];
                            if (s.part && !run.over && run.came > s.part_at)
                                s.part->done(run.round, s.part_at, run.came - s.part_at);
                        }
                        throw;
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
    // Today's number of lanes to begin with; one where the spans are few
    // enough to fit one.
    const unsigned first = static_cast<unsigned>(std::min<std::size_t>(spans.size(), transfers_at_once()));
    // The most lanes the hosts that answer take, each its share.
    const auto most_now = [&] {
        const std::size_t hosts = source.hosts() ? source.hosts()->usable() : 1;
        return static_cast<unsigned>(std::max<std::size_t>(first, std::min<std::size_t>(RANGE_MOST, RANGE_HOST_MOST * hosts)));
    };
    std::atomic<unsigned> running{0};
    unsigned joined = 0;
    std::vector<std::jthread> lanes;
    lanes.reserve(RANGE_MOST);
    const auto add_lane = [&](bool join) {
        const unsigned id = joined++;
        if (join) shares.join(id);
        ++running;
        lanes.emplace_back([&, id] {
            work(id);
            {
                std::lock_guard lock(crew_mutex);
                --running;
            }
            crew_changed.notify_all();
        });
    };
    // All of them count before any takes its first run: each takes its
    // share of the whole.
    for (unsigned k = 0; k < first; ++k) shares.join(k);
    for (unsigned k = 0; k < first; ++k) add_lane(false);
    // More lanes while the whole rate grows by a worthwhile share with
    // them; those added last stop again where it does not. A limit or a
    // pause sets the rate, not the line: meanwhile nothing is judged.
    using Clock = std::chrono::steady_clock;
    constexpr auto kSettle = std::chrono::milliseconds(750), kWindow = std::chrono::milliseconds(1250);
    Budget* const budget = source.budget();
    Clock::time_point changed = Clock::now(), rate_from = changed;
    std::uint64_t rate_mark = 0;
    std::uint64_t window_from = 0;
    bool window_open = false;
    double rate_before = 0, first_rate = 0;
    bool settled = false;
    unsigned unsettled = 0;  // windows the first lanes' rate still grew in
    unsigned before = first;
    std::unique_lock lock(crew_mutex);
    while (running > 0) {
        crew_changed.wait_for(lock, std::chrono::milliseconds(100));
        if (stop) crew_changed.notify_all();
        // A host that failed takes its share of the lanes with it.
        if (source.hosts())
            if (const unsigned cap = most_now(); shares.live() > cap) shares.keep(cap);
        const auto now = Clock::now();
        if (now - rate_from >= std::chrono::seconds(2)) {
            const double seconds = std::chrono::duration<double>(now - rate_from).count();
            shares.lane_rate(static_cast<std::uint64_t>(static_cast<double>(came_in - rate_mark) / seconds /
                                                        std::max(shares.live(), 1u)));
            rate_from = now;
            rate_mark = came_in;
        }
        if (!growing || stop) continue;
        if (budget && (budget->paused() || budget->limit() > 0)) {
            changed = now;
            window_open = false;
            continue;
        }
        if (!window_open && now - changed >= kSettle) {
            window_from = came_in;
            window_open = true;
        }
        if (!window_open || now - changed < kSettle + kWindow) continue;
        const double rate = static_cast<double>(came_in - window_from) /
                            std::chrono::duration<double>(now - changed - kSettle).count();
        window_open = false;
        changed = now;
        const unsigned live = shares.live();
        const unsigned most = most_now();
        // The first lanes are judged once their own rate has settled (it
        // grows from one window to the next while their connections ramp
        // up, on a long path for seconds): a lane added meanwhile would
        // seem to add what was only the ramp. Measured again at once, a
        // few times at most.
        if (rate_before == 0 && !settled) {
            settled = first_rate > 0 && rate < first_rate * (1 + RANGE_WORTHWHILE);
            first_rate = rate;
            if (!settled && ++unsettled < 4) {
                changed = now - kSettle;
                continue;
            }
            settled = true;
        }
        const std::size_t hosts = source.hosts() ? source.hosts()->usable() : 1;
        if (rate_before > 0 && rate < rate_before * (1 + RANGE_WORTHWHILE)) {
            // They added too little: no more are tried; where the rate
            // fell with them, back to the number before.
            if (rate < rate_before) shares.keep(before);
            growing = false;
            continue;
        }
        // Lanes that ran out of work end; the rate then says nothing of
        // the number.
        if (live >= most || running < live || !shares.more_to_take()) {
            growing = false;
            continue;
        }
        rate_before = rate;
        before = live;
        // As many again, up to the most: the line is filled in a step or
        // two, and a step that adds too little is undone whole.
        const unsigned add = std::min<unsigned>(std::max<unsigned>(live, 2 * static_cast<unsigned>(hosts)), most - live);
        lock.unlock();
        // Back-pressure may have come meanwhile: no lane is added then.
        for (unsigned k = 0; k < add && joined < RANGE_MOST && growing && !stop; ++k) add_lane(true);
        lock.lock();
    }
    lock.unlock();
    lanes.clear();
    if (failure) std::rethrow_exception(failure);
    if (!shares.all_begun()) throw std::logic_error("the transfers of " + source.name() + " ended with bytes left to fetch");
}
}  // namespace quellvar::road
