// An archive on a static host, read by byte ranges: its end first, then
// whichever pieces are asked for, each answer held to exactly the bytes
// asked and to the same archive.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/http.h"

namespace quellvar::ranges {

// The host does not answer ranges as asked (no ranges, another range, a
// body longer than asked), or the archive changed on it meanwhile: only the
// whole archive can be taken from it.
struct NotServed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The host asked for a wait (429 or 503 with Retry-After): too many
// requests for it now, no fault of its own. Asked again after wait, with
// fewer connections, it goes on.
struct Busy : std::runtime_error {
    Busy(const std::string& what, std::chrono::seconds wait) : std::runtime_error(what), wait(wait) {}
    std::chrono::seconds wait;
};

// Throws Busy where head is a 429 or 503 that asks for a wait.
void throw_if_busy(const http::Head& head, const std::string& url);

// ask(), asked again after each wait a busy host asks for, BUSY_TURNS
// times at most and BUSY_WAIT_MOST in all: a first look at a host under
// load is no failure of the host's. Rethrows the last Busy past that.
void patiently(const std::function<void()>& ask);

class Host {
public:
    // Asks url for its last tail_bytes (all of it when smaller). size: what
    // the manifest says the archive is, when it does; by_content: url names
    // the archive by its content. Throws NotServed as above;
    // manifest::Overtaken when the archive is not size bytes, or by_content
    // and it is not there; std::runtime_error on a transport failure.
    Host(std::string url, http::Options options, std::uint64_t tail_bytes,
         std::optional<std::uint64_t> size, bool by_content = false);

    const std::string& url() const { return url_; }
    std::uint64_t size() const { return size_; }
    // The archive's last bytes, as the first answer gave them.
    const std::string& tail() const { return tail_; }
    // The archive's strong ETag, where the host gives one; "" otherwise.
    const std::string& validator() const { return validator_; }
    // The budget its transfers take their bytes from (none: nullptr).
    Budget* budget() const { return options_.budget; }

    // Streams bytes [first, first + len) to on_data. Throws NotServed as
    // above; Busy where the host asks for a wait; std::runtime_error when the answer is cut short or the transfer
    // fails; what on_data throws, as it is.
    void stream(http::Session& session, std::uint64_t first, std::uint64_t len,
                const http::OnData& on_data) const;

private:
    std::string url_;
    http::Options options_;
    std::uint64_t size_ = 0;
    std::string validator_;  // the archive's strong ETag, when the host gives one
    std::string tail_;
};

}  // namespace quellvar::ranges
