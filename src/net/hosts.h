// The hosts one archive is fetched from by ranges, in order of preference:
// each opened (its first answer held to the archive's size) when first
// asked for, requests spread over those that answer well, and one that
// fails a request (no connection, an error status, a stall, another size
// or ETag, bytes that fail their hash) avoided for the rest of the start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/ranges.h"

namespace quellvar::ranges {

// The origin ("https://host:port") of url.
std::string origin_of(const std::string& url);

// The hosts, by origin, that failed a request during one start: every later
// fetch of that start (the launcher's own archive, the build a manifest
// fetched again names) tries them only once the others have failed too.
class Avoided {
public:
    void add(const std::string& url);
    bool has(const std::string& url) const;
    // The places of urls in the order to try them: those that did not fail
    // first, each group in its own order.
    std::vector<std::size_t> order(const std::vector<std::string>& urls) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> origins_;
};

class Hosts {
public:
    // The archive at each of urls, in order of preference; main is the
    // index of the manifest's own host among them, whose word counts when
    // every host has failed. As Host takes tail_bytes, size and by_content.
    // Hosts avoided earlier (when given) are asked only once the others
    // have failed, and those that fail here are added to it.
    Hosts(std::vector<std::string> urls, std::size_t main, http::Options options, std::uint64_t tail_bytes,
          std::optional<std::uint64_t> size, bool by_content, Avoided* avoided = nullptr);
    Hosts(const Hosts&) = delete;
    Hosts& operator=(const Hosts&) = delete;

    // The host for the request numbered turn: those that answer well, in
    // turn. A host is opened outside the lock: one that does not answer
    // holds back only the requests that have no other host to go to.
    // Throws, once every host has failed, the main host's failure (the last
    // one's where it never failed).
    const Host& pick(std::size_t turn);
    // host failed a request with failure: avoided from now on.
    void failed(const Host& host, std::exception_ptr failure);
    // How many are not avoided.
    std::size_t healthy() const;
    // How many lanes may ask now: neither failed in this fetch nor held
    // back for failing earlier in the start (at least one).
    std::size_t usable() const;

private:
    struct Entry {
        std::string url;
        std::unique_ptr<Host> host;
        bool failed = false;
        bool held = false;     // failed earlier in the start: asked last
        bool opening = false;  // a request is opening it
        std::exception_ptr why;
    };
    [[noreturn]] void all_failed() const;
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::vector<Entry> entries_;
    std::size_t main_;
    http::Options options_;
    std::uint64_t tail_bytes_;
    std::optional<std::uint64_t> size_;
    bool by_content_;
    Avoided* avoided_;
};

}  // namespace quellvar::ranges
