#include "zip/part_writer.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

#include "zip/member_writer.h"

namespace quellvar::road {

namespace {

// Adds [at, at + len) to parts kept merged and in order.
void merge(Parts& parts, std::uint64_t at, std::uint64_t len) {
    parts.emplace_back(at, len);
    std::sort(parts.begin(), parts.end());
    Parts merged;
    for (const auto& [a, n] : parts) {
        if (!merged.empty() && a <= merged.back().first + merged.back().second)
            merged.back().second = std::max(merged.back().first + merged.back().second, a + n) - merged.back().first;
        else
            merged.emplace_back(a, n);
    }
    parts = std::move(merged);
}

}  // namespace

std::string hash_binding(const archive::Listed& m) {
    return m.sha256.empty() ? "" : "sha256 " + m.sha256 + " size " + std::to_string(m.size);
}

PartsRecord::PartsRecord(std::string file) : file_(std::move(file)) {
    try {
        if (!platform::is_file(file_)) return;
        const auto j = nlohmann::json::parse(platform::read_file(file_));
        if (j.value("format", "") == "quellvar-parts 1" && j.contains("members") && j["members"].is_object())
            members_ = j["members"];
    } catch (const std::exception&) {
    }
}

Parts PartsRecord::done(const std::string& path, const std::string& binding) const {
    std::lock_guard lock(mutex_);
    Parts out;
    try {
        const auto it = members_.find(path);
        if (binding.empty() || it == members_.end() || it->value("binding", "") != binding) return {};
        for (const auto& p : it->at("done")) out.emplace_back(p.at(0).get<std::uint64_t>(), p.at(1).get<std::uint64_t>());
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

bool PartsRecord::names(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return members_.contains(path);
}

std::string PartsRecord::binding(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = members_.find(path);
    return it == members_.end() || !it->is_object() ? "" : it->value("binding", "");
}

PartsRecord::~PartsRecord() {
    if (unsaved_) save();
}

void PartsRecord::add(const std::string& path, const std::string& binding, std::uint64_t at, std::uint64_t len) {
    std::lock_guard lock(mutex_);
    Parts parts;
    const auto it = members_.find(path);
    if (it != members_.end() && it->value("binding", "") == binding && it->contains("done"))
        for (const auto& p : it->at("done")) parts.emplace_back(p.at(0).get<std::uint64_t>(), p.at(1).get<std::uint64_t>());
    merge(parts, at, len);
    nlohmann::json done = nlohmann::json::array();
    for (const auto& [a, n] : parts) done.push_back({a, n});
    members_[path] = {{"binding", binding}, {"done", done}};
    // What comes many times a second is written down a few times.
    const auto now = std::chrono::steady_clock::now();
    unsaved_ = true;
    if (now - saved_ < std::chrono::milliseconds(200)) return;
    saved_ = now;
    save();
}

void PartsRecord::forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (members_.erase(path) > 0) save();
}

void PartsRecord::save() {
    unsaved_ = false;
    // A record that cannot be kept costs a cut road its parts, nothing else.
    try {
        platform::write_file_atomically(file_, nlohmann::json{{"format", "quellvar-parts 1"}, {"members", members_}}.dump());
    } catch (const std::exception&) {
    }
}

PartWriter::PartWriter(const Wanted& w, std::string target, PartsRecord& record, std::string binding)
    : w_(w), target_(std::move(target)), record_(record), binding_(std::move(binding)), file_(target_) {
    const std::uint64_t size = w_.listed->size;
    if (!w_.listed->sha256.empty()) sha_.emplace();
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    // Parts the record vouches for, as far as the file still holds them.
    const std::uint64_t holds = file_.size();
    {
        std::lock_guard lock(mutex_);
        for (const auto& [at, len] : record_.done(w_.member.path, binding_))
            if (at + len <= std::min(holds, size)) add(at, len);
    }
    if (done_.empty()) record_.forget(w_.member.path);
    // The parts make it size bytes long; more is not the member's.
    if (holds > size) file_.resize(size);
    checker_ = std::thread([this] { check(); });
}

PartWriter::~PartWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    checker_.join();
}

void PartWriter::add(std::uint64_t at, std::uint64_t len) {
    merge(done_, at, len);
    have_ = 0;
    for (const auto& [a, n] : done_) have_ += n;
    const std::uint64_t from_start = !done_.empty() && done_.front().first == 0 ? done_.front().second : 0;
    if (from_start > ready_) {
        ready_ = from_start;
        changed_.notify_all();
    }
}

void PartWriter::check() {
    std::optional<platform::ReadOnlyFile> in;
    std::vector<char> block(1 << 20);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || (ready_ > checked_ && !unreadable_); });
        if (stopping_) return;
        const std::uint64_t at = checked_, round = round_;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), ready_ - at));
        lock.unlock();
        std::size_t got = 0;
        std::exception_ptr failed;
        try {
            if (!in) in.emplace(target_);
            while (got < n) {
                const std::size_t k = in->read_at(at + got, block.data() + got, n - got);
                if (k == 0) throw std::runtime_error("cannot read " + target_ + ": it ended early");
                got += k;
            }
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        if (round != round_) continue;  // restarted meanwhile
        if (failed) {
            unreadable_ = failed;
        } else if (sha_) {
            sha_->update(block.data(), n);
        } else {
            crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(block.data()), n));
        }
        if (!failed) checked_ += n;
        changed_.notify_all();
    }
}

Parts PartWriter::missing(std::uint64_t part_bytes) const {
    Parts out;
    const std::uint64_t size = w_.listed->size;
    std::uint64_t at = 0;
    const auto gap = [&](std::uint64_t to) {
        for (; at < to; at += std::min(part_bytes, to - at)) out.emplace_back(at, std::min(part_bytes, to - at));
    };
    for (const auto& [a, n] : done_) {
        gap(a);
        at = a + n;
    }
    gap(size);
    return out;
}

void PartWriter::write(std::uint64_t at, const char* data, std::size_t len) {
    if (at + len > w_.listed->size) throw member_failed(*w_.listed, "a part runs past its size");
    file_.write_at(at, data, len);
}

void PartWriter::restart() {
    std::lock_guard lock(mutex_);
    done_.clear();
    have_ = ready_ = checked_ = 0;
    whole_ = false;
    ++round_;
    if (sha_) sha_.emplace();
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    unreadable_ = nullptr;
    record_.forget(w_.member.path);
}

void PartWriter::partly(std::uint64_t at, std::uint64_t len) {
    std::lock_guard lock(mutex_);
    add(at, len);
    if (!binding_.empty()) record_.add(w_.member.path, binding_, at, len);
}

bool PartWriter::done(std::uint64_t at, std::uint64_t len) {
    const archive::Listed& m = *w_.listed;
    // The staged build is made durable before its commit: the disk starts
    // on each part as it comes, not on all of them then.
    file_.start_writeback(at, len);
    std::unique_lock lock(mutex_);
    add(at, len);
    if (!binding_.empty()) record_.add(w_.member.path, binding_, at, len);
    // Parts that came in flight (partly) may make it whole before their
    // own done(): the first call to find it so holds it to the listing,
    // once, and the others have nothing more to do.
    if (have_ < m.size || whole_) return false;
    whole_ = true;
    // Whole: held to what the listing says, as a member that came in
    // order; the check has read most of it by now.
    changed_.wait(lock, [&] { return checked_ == m.size || unreadable_; });
    bool good = !unreadable_ && file_.size() == m.size;
    if (good && sha_) good = sha_->hex() == m.sha256;
    else if (good) good = crc_ == m.crc;
    if (!good) {
        // Nothing of it counts: not the record's parts, not its bytes.
        record_.forget(w_.member.path);
        file_.resize(0);
        throw member_failed(m, m.sha256.empty() ? "its bytes are not its CRC-32" : "its bytes are not its SHA-256");
    }
    record_.forget(w_.member.path);
    return true;
}

}  // namespace quellvar::road
