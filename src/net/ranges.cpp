#include "net/ranges.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "net/manifest.h"
#include "settings/bounds.h"

namespace quellvar::ranges {

namespace {

struct Range {
    std::uint64_t first = 0, last = 0, total = 0;
};

// "bytes FIRST-LAST/TOTAL", nothing else.
std::optional<Range> parse_range(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    Range r;
    char unit[8] = {};
    int used = 0;
    if (std::sscanf(value->c_str(), "%7s %" SCNu64 "-%" SCNu64 "/%" SCNu64 "%n", unit, &r.first,
                    &r.last, &r.total, &used) != 4 ||
        static_cast<std::size_t>(used) != value->size() || std::string_view(unit) != "bytes" ||
        r.last < r.first || r.last >= r.total)
        return std::nullopt;
    return r;
}

// The range a partial answer holds: NotServed for any other status, nullopt
// when its Content-Range is not one plain range.
std::optional<Range> answered_range(const http::Head& head, const std::string& url) {
    if (head.status != 206)
        throw NotServed(url + " answered a range request with HTTP " + std::to_string(head.status));
    return parse_range(head.content_range);
}

}  // namespace

void throw_if_busy(const http::Head& head, const std::string& url) {
    if (head.status == 429 || head.status == 503)
        if (const auto wait = http::retry_after(head))
            throw Busy(url + " answered HTTP " + std::to_string(head.status) + ", asking for a wait of " +
                           std::to_string(wait->count()) + " s",
                       *wait);
}

void patiently(const std::function<void()>& ask) {
    std::chrono::seconds waited{0};
    for (unsigned turn = 1;; ++turn) {
        try {
            ask();
            return;
        } catch (const Busy& b) {
            if (turn >= BUSY_TURNS || waited >= BUSY_WAIT_MOST) throw;
            const auto wait = std::min(b.wait, BUSY_WAIT_MOST - waited);
            waited += wait;
            std::this_thread::sleep_for(wait);
        }
    }
}

Host::Host(std::string url, http::Options options, std::uint64_t tail_bytes,
           std::optional<std::uint64_t> size, bool by_content)
    : url_(std::move(url)), options_(std::move(options)) {
    http::Options o = options_;
    // A look at the host, a few bytes: a pause never holds it, so that it
    // fails only for the host's own reasons.
    o.pausable = false;
    o.headers.push_back(size ? "Range: bytes=" + std::to_string(*size > tail_bytes ? *size - tail_bytes : 0) +
                                   "-" + std::to_string(*size == 0 ? 0 : *size - 1)
                             : "Range: bytes=-" + std::to_string(tail_bytes));
    std::uint64_t expected = 0;
    patiently([&] {
    tail_.clear();
    http::Session session;
    session.get(
        url_, o,
        [&](const http::Head& head) {
            throw_if_busy(head, url_);
            if (by_content && head.status == 404)
                throw manifest::Overtaken("the archive at " + url_ + " is gone: the manifest is older than what is published");
            const auto r = answered_range(head, url_);
            const std::uint64_t want_first =
                r ? (r->total > tail_bytes ? r->total - tail_bytes : 0) : 0;
            if (r && r->last + 1 == r->total && size && r->total != *size)
                throw manifest::Overtaken("the archive at " + url_ + " is " + std::to_string(r->total) +
                                          " bytes; the manifest says " + std::to_string(*size));
            if (!r || r->last + 1 != r->total || r->first != want_first || (size && r->total != *size))
                throw NotServed(url_ + " answered a range request with another range (" +
                                head.content_range.value_or("none") + ")");
            size_ = r->total;
            expected = r->total - r->first;
            if (head.etag && head.etag->rfind("W/", 0) != 0) validator_ = *head.etag;
            tail_.reserve(expected);
        },
        [&](std::string_view data) {
            if (tail_.size() + data.size() > expected)
                throw NotServed(url_ + " sent more than the range asked for");
            tail_.append(data);
        });
    });
    if (tail_.size() != expected)
        throw http::CutShort("the end of " + url_ + " was cut short after " +
                                 std::to_string(tail_.size()) + " of " + std::to_string(expected) +
                                 " bytes");
}

void Host::stream(http::Session& session, std::uint64_t first, std::uint64_t len,
                  const http::OnData& on_data) const {
    if (len == 0) return;
    const std::uint64_t last = first + len - 1;
    http::Options o = options_;
    o.headers.push_back("Range: bytes=" + std::to_string(first) + "-" + std::to_string(last));
    // A replaced archive answers whole, never with a range of other bytes.
    if (!validator_.empty()) o.headers.push_back("If-Range: " + validator_);
    std::uint64_t got = 0;
    session.get(
        url_, o,
        [&](const http::Head& head) {
            throw_if_busy(head, url_);
            const auto r = answered_range(head, url_);
            if (!r || r->first != first || r->last != last || r->total != size_)
                throw NotServed(url_ + " answered bytes " + std::to_string(first) + "-" +
                                std::to_string(last) + " with another range (" +
                                head.content_range.value_or("none") + ")");
            if (!validator_.empty() && head.etag != validator_)
                throw NotServed("the archive at " + url_ + " changed while it was being read");
        },
        [&](std::string_view data) {
            if (got + data.size() > len)
                throw NotServed(url_ + " sent more than the range asked for");
            got += data.size();
            on_data(data);
        });
    if (got != len)
        throw http::CutShort("bytes " + std::to_string(first) + "-" + std::to_string(last) + " of " + url_ +
                             " were cut short after " + std::to_string(got));
}

}  // namespace quellvar::ranges
