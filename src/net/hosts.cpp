/*
 * Spreads an archive's requests over several hosts and stops using those that fail. Hosts::pick
 * chooses an entry by turn, opens it if needed and returns a reference; a caller whose request
 * then goes wrong reports that reference to Hosts::failed. One mutex guards the entries, and a
 * condition variable wakes requests waiting for an opening to finish. Failures also go into the
 * shared Avoided, which has its own lock.
 */
#include "net/hosts.h"

#include <algorithm>

#include <stdexcept>

namespace quellvar::ranges {

std::string origin_of(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    // The search starts past the "://", or it would stop at the scheme's own slashes. With no
    // path, find gives npos and the whole url is kept.
    return url.substr(0, url.find('/', scheme + 3));
}

void Avoided::add(const std::string& url) {
    std::lock_guard lock(mutex_);
    origins_.insert(origin_of(url));
}

bool Avoided::has(const std::string& url) const {
    std::lock_guard lock(mutex_);
    return origins_.count(origin_of(url)) > 0;
}

// With three urls of which the first is avoided, the result is 1, 2, 0.
std::vector<std::size_t> Avoided::order(const std::vector<std::string>& urls) const {
    std::vector<std::size_t> first, last;
    for (std::size_t i = 0; i < urls.size(); ++i) (has(urls[i]) ? last : first).push_back(i);
    first.insert(first.end(), last.begin(), last.end());
    return first;
}

Hosts::Hosts(std::vector<std::string> urls, std::size_t main, http::Options options, std::uint64_t tail_bytes,
             std::optional<std::uint64_t> size, bool by_content, Avoided* avoided)
    : main_(main), options_(std::move(options)), tail_bytes_(tail_bytes), size_(size), by_content_(by_content),
      avoided_(avoided) {
    for (auto& url : urls) {
        // Looked up before url is moved from.
        const bool held = avoided && avoided->has(url);
        entries_.push_back({std::move(url), nullptr, false, held, false, nullptr});
    }
}

const Host& Hosts::pick(std::size_t turn) {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::vector<Entry*> usable;
        for (Entry& e : entries_)
            if (!e.failed && !e.held) usable.push_back(&e);
        if (usable.empty()) {
            // Only hosts that failed earlier in the start are left: they
            // get their chance again.
            bool any = false;
            for (Entry& e : entries_) {
                any = any || e.held;
                e.held = false;
            }
            // Held entries are released only once: when none was held, nothing is left to try and
            // this throws.
            if (!any) all_failed();
            continue;
        }
        // The turn-th of those that answer well; where another request is
        // opening it, the next that no request is opening.
        Entry* pick = usable[turn % usable.size()];
        if (pick->opening) {
            pick = nullptr;
            // With three usable and turn 4, place 1 is taken first, then 2, then 0.
            for (std::size_t k = 1; k < usable.size() && !pick; ++k) {
                Entry* e = usable[(turn + k) % usable.size()];
                if (!e->opening) pick = e;
            }
            if (!pick) {
                // Woken by any finished opening; the list is built again, since that host may have
                // failed.
                opened_.wait(lock);
                continue;
            }
        }
        if (pick->host) return *pick->host;
        // Set before unlocking, so that no second request opens the same entry. The pointer stays
        // good without the lock because entries_ never changes size after construction.
        pick->opening = true;
        lock.unlock();
        std::unique_ptr<Host> host;
        std::exception_ptr why;
        try {
            host = std::make_unique<Host>(pick->url, options_, tail_bytes_, size_, by_content_);
        } catch (...) {
            why = std::current_exception();
        }
        lock.lock();
        pick->opening = false;
        opened_.notify_all();
        if (host) {
            pick->host = std::move(host);
            return *pick->host;
        }
        pick->failed = true;
        pick->why = why;
        if (avoided_) avoided_->add(pick->url);
    }
}

void Hosts::failed(const Host& host, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_)
        if (e.host.get() == &host && !e.failed) {
            // The Host itself is kept: other requests may still hold the reference pick gave them.
            // Later reports change nothing, so the first failure is the one remembered.
            e.failed = true;
            e.why = std::move(failure);
            if (avoided_) avoided_->add(e.url);
        }
}

std::size_t Hosts::healthy() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Entry& e : entries_) n += !e.failed;
    return n;
}

std::size_t Hosts::usable() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Entry& e : entries_) n += !e.failed && !e.held;
    // Zero when only held hosts remain, which pick would still release.
    return std::max<std::size_t>(n, 1);
}

void Hosts::all_failed() const {
    if (main_ < entries_.size() && entries_[main_].why) std::rethrow_exception(entries_[main_].why);
    // Last in order of preference, not in time.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->why) std::rethrow_exception(it->why);
    throw std::runtime_error("no host is left to fetch the archive from");
}

}  // namespace quellvar::ranges
