#include "net/hosts.h"

#include <stdexcept>

namespace quellvar::ranges {

Hosts::Hosts(std::vector<std::string> urls, std::size_t main, http::Options options, std::uint64_t tail_bytes,
             std::optional<std::uint64_t> size, bool by_content)
    : main_(main), options_(std::move(options)), tail_bytes_(tail_bytes), size_(size), by_content_(by_content) {
    for (auto& url : urls) entries_.push_back({std::move(url), nullptr, false, nullptr});
}

const Host& Hosts::pick(std::size_t turn) {
    std::lock_guard lock(mutex_);
    for (std::size_t tried = 0; tried < entries_.size(); ++tried) {
        std::size_t left = 0;
        for (const Entry& e : entries_) left += !e.failed;
        if (left == 0) break;
        // The turn-th of those that answer well.
        std::size_t k = turn % left;
        Entry* pick = nullptr;
        for (Entry& e : entries_)
            if (!e.failed && k-- == 0) {
                pick = &e;
                break;
            }
        if (pick->host) return *pick->host;
        try {
            pick->host = std::make_unique<Host>(pick->url, options_, tail_bytes_, size_, by_content_);
            return *pick->host;
        } catch (...) {
            pick->failed = true;
            pick->why = std::current_exception();
        }
    }
    all_failed();
}

void Hosts::failed(const Host& host, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_)
        if (e.host.get() == &host && !e.failed) {
            e.failed = true;
            e.why = std::move(failure);
        }
}

std::size_t Hosts::healthy() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Entry& e : entries_) n += !e.failed;
    return n;
}

void Hosts::all_failed() const {
    if (main_ < entries_.size() && entries_[main_].why) std::rethrow_exception(entries_[main_].why);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->why) std::rethrow_exception(it->why);
    throw std::runtime_error("no host is left to fetch the archive from");
}

}  // namespace quellvar::ranges
