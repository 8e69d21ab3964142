#include "publish/reuse.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quellvar::publish {

std::unique_ptr<Earlier> Earlier::open(const std::string& path, const std::string& sha256,
                                       const std::string& index_path, const std::string& index_sha256) {
    try {
        if (!platform::is_file(path) || !platform::is_file(index_path)) return nullptr;
        const std::string index = platform::read_file(index_path);
        // An index of another publication than the archive's would place
        // every member wrongly: it is taken only as the manifest names it.
        crypto::Sha256 sha;
        sha.update(index.data(), index.size());
        if (sha.hex() != index_sha256) return nullptr;
        platform::ReadOnlyFile file(path);
        auto listing = archive::read_index(index, file.size());
        return std::unique_ptr<Earlier>(new Earlier(path, sha256, std::move(listing)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

Earlier::Earlier(const std::string& path, std::string sha256, archive::Listing listing)
    : file_(std::make_shared<platform::ReadOnlyFile>(path)), sha256_(std::move(sha256)), listing_(std::move(listing)) {
    for (std::size_t i = 0; i < listing_.members.size(); ++i) by_name_.emplace(listing_.members[i].name, i);
}

const archive::Listed* Earlier::member(const std::string& name) const {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return nullptr;
    const archive::Listed& m = listing_.members[it->second];
    return m.data && *m.data >= at_ ? &m : nullptr;
}

void Earlier::skip_to(std::uint64_t offset) {
    // What is passed over is read by the hash alone.
    if (offset > file_->size()) throw std::runtime_error("the earlier archive ended early");
    hash_.region(file_, at_, offset - at_);
    at_ = offset;
}

void Earlier::read(const archive::Listed& m, unsigned char* into, std::size_t len) {
    if (at_ < *m.data) skip_to(*m.data);
    for (std::size_t got = 0; got < len;) {
        const auto n = file_->read_at(at_ + got, into + got, len - got);
        if (n == 0) throw std::runtime_error("the earlier archive ended early");
        got += n;
    }
    // The bytes were just read: the hash reads them again from the cache.
    hash_.region(file_, at_, len);
    at_ += len;
}

bool Earlier::whole() {
    try {
        skip_to(file_->size());
        return hash_.hex() == sha256_;
    } catch (const std::exception&) {
        return false;
    }
}

SeenFiles read_seen(const std::string& path) noexcept {
    SeenFiles seen;
    try {
        if (!platform::is_file(path)) return seen;
        const auto j = nlohmann::json::parse(platform::read_file(path));
        for (const auto& [name, e] : j.at("files").items()) {
            Seen s;
            s.stamp.size = e.at(0).get<std::uint64_t>();
            s.stamp.mtime = e.at(1).get<std::int64_t>();
            s.stamp.mode = e.at(2).get<unsigned>();
            s.sha256 = e.at(3).get<std::string>();
            seen.emplace(name, std::move(s));
        }
    } catch (const std::exception&) {
        return {};
    }
    return seen;
}

void write_seen(const std::string& path, const SeenFiles& seen) {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [name, s] : seen) files[name] = {s.stamp.size, s.stamp.mtime, s.stamp.mode, s.sha256};
    platform::write_file_atomically(path, nlohmann::json{{"format", "quellvar-publish seen 1"}, {"files", files}}.dump());
}

}  // namespace quellvar::publish
