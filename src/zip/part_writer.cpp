#include "zip/part_writer.h"

#include <algorithm>
#include <set>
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
        if (platform::is_file(file_)) {
            const auto j = nlohmann::json::parse(platform::read_file(file_));
            if (j.value("format", "") == "quellvar-parts 1" && j.contains("members") && j["members"].is_object())
                for (const auto& [path, m] : j["members"].items()) {
                    Member member{m.value("binding", ""), {}};
                    for (const auto& p : m.at("done"))
                        member.parts.emplace_back(p.at(0).get<std::uint64_t>(), p.at(1).get<std::uint64_t>());
                    saved_[path] = std::move(member);
                }
        }
    } catch (const std::exception&) {
        saved_.clear();
    }
    syncer_ = std::thread([this] { sync(); });
}

void PartsRecord::merge_into(std::map<std::string, Member>& into, const std::string& path,
                             const std::string& binding, const Parts& parts) {
    Member& m = into[path];
    if (m.binding != binding) m = {binding, {}};
    for (const auto& [at, len] : parts) merge(m.parts, at, len);
}

Parts PartsRecord::done(const std::string& path, const std::string& binding) const {
    std::lock_guard lock(mutex_);
    if (binding.empty()) return {};
    std::map<std::string, Member> both;
    if (const auto it = saved_.find(path); it != saved_.end()) both[path] = it->second;
    if (const auto it = pending_.find(path); it != pending_.end())
        merge_into(both, path, it->second.binding, it->second.parts);
    const auto it = both.find(path);
    if (it == both.end() || it->second.binding != binding) return {};
    return it->second.parts;
}

bool PartsRecord::names(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return saved_.count(path) || pending_.count(path);
}

std::string PartsRecord::binding(const std::string& path) const {
    std::lock_guard lock(mutex_);
    if (const auto it = pending_.find(path); it != pending_.end()) return it->second.binding;
    const auto it = saved_.find(path);
    return it == saved_.end() ? "" : it->second.binding;
}

void PartsRecord::attach(const std::string& path, platform::PartFile& file) {
    std::lock_guard files(files_mutex_);
    files_[path] = &file;
}

void PartsRecord::detach(const std::string& path) {
    std::lock_guard files(files_mutex_);
    const auto it = files_.find(path);
    if (it == files_.end()) return;
    // Whatever of it the syncer has yet to write down is on the disk
    // before the file goes; where it cannot be, none of it is written down.
    const bool synced = it->second->sync_data();
    files_.erase(it);
    if (!synced) forget(path);
}

void PartsRecord::add(const std::string& path, const std::string& binding, std::uint64_t at, std::uint64_t len) {
    if (len == 0) return;
    {
        std::lock_guard lock(mutex_);
        merge_into(pending_, path, binding, {{at, len}});
    }
    changed_.notify_all();
}

void PartsRecord::forget(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        const bool had = saved_.erase(path) > 0;
        pending_.erase(path);
        // Parts of it the syncer holds now are not written down either.
        forgotten_[path]++;
        if (had) dirty_ = true;
    }
    changed_.notify_all();
}

void PartsRecord::replace(const std::string& path, const std::string& binding, const Parts& parts) {
    {
        std::lock_guard lock(mutex_);
        pending_.erase(path);
        forgotten_[path]++;
        if (parts.empty()) saved_.erase(path);
        else saved_[path] = {binding, parts};
        dirty_ = true;
    }
    changed_.notify_all();
}

void PartsRecord::close() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (syncer_.joinable()) syncer_.join();
}

PartsRecord::~PartsRecord() { close(); }

void PartsRecord::sync() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !pending_.empty() || dirty_; });
        if (pending_.empty() && !dirty_) return;  // stopping, nothing left
        // What comes many times a second is written down a few times.
        if (!stopping_) changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_; });
        std::map<std::string, Member> batch = std::move(pending_);
        pending_.clear();
        forgotten_.clear();
        dirty_ = false;
        lock.unlock();
        std::set<std::string> unsynced;
        {
            // The data first: a record that claims bytes the disk lost
            // would cost the member its hash, and blame good hosts.
            std::lock_guard files(files_mutex_);
            for (const auto& [path, m] : batch)
                if (const auto it = files_.find(path); it != files_.end() && !it->second->sync_data())
                    unsynced.insert(path);
        }
        lock.lock();
        for (const auto& [path, m] : batch)
            if (!forgotten_.count(path) && !unsynced.count(path)) merge_into(saved_, path, m.binding, m.parts);
        const std::map<std::string, Member> now = saved_;
        lock.unlock();
        save(now);
        lock.lock();
    }
}

void PartsRecord::save(const std::map<std::string, Member>& members) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [path, m] : members) {
        nlohmann::json done = nlohmann::json::array();
        for (const auto& [a, n] : m.parts) done.push_back({a, n});
        j[path] = {{"binding", m.binding}, {"done", done}};
    }
    // A record that cannot be kept costs a cut road its parts, nothing else.
    try {
        platform::write_file_atomically(file_, nlohmann::json{{"format", "quellvar-parts 1"}, {"members", j}}.dump());
    } catch (const std::exception&) {
    }
}

PartWriter::PartWriter(const Wanted& w, std::string target, PartsRecord& record, std::string binding)
    : w_(w), target_(std::move(target)), record_(record), binding_(std::move(binding)), file_(target_) {
    const std::uint64_t size = w_.listed->size;
    if (!w_.listed->sha256.empty()) sha_.emplace();
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    // Parts the record vouches for, as far as the file still holds them:
    // what it claims past the file's end, or over a hole, comes again, and
    // the rest stays.
    const std::uint64_t holds = file_.size();
    const Parts claimed = record_.done(w_.member.path, binding_);
    {
        std::lock_guard lock(mutex_);
        for (const auto& [at, len] : claimed)
            if (at < size)
                for (const auto& [from, n] : file_.data_in(at, std::min(len, size - at))) add(from, n);
        // Nothing kept (none under this binding): whatever the record holds
        // of the member goes.
        if (done_.empty()) record_.forget(w_.member.path);
        else if (done_ != claimed) record_.replace(w_.member.path, binding_, done_);
        restored_ = have_;
    }
    // The parts make it size bytes long; more is not the member's.
    if (holds > size) file_.resize(size);
    record_.attach(w_.member.path, file_);
    checker_ = std::thread([this] { check(); });
}

PartWriter::~PartWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    checker_.join();
    record_.detach(w_.member.path);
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

Parts PartWriter::missing(std::uint64_t part_bytes) {
    std::lock_guard lock(mutex_);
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

bool PartWriter::write(std::uint64_t round, std::uint64_t at, const char* data, std::size_t len) {
    std::shared_lock hold(writing_);
    if (round != round_) return false;
    if (at + len > w_.listed->size) throw member_failed(*w_.listed, "a part runs past its size");
    file_.write_at(at, data, len);
    return true;
}

void PartWriter::restart() {
    std::unique_lock hold(writing_);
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

void PartWriter::partly(std::uint64_t round, std::uint64_t at, std::uint64_t len) {
    std::lock_guard lock(mutex_);
    if (round != round_ || whole_) return;
    add(at, len);
    if (!binding_.empty()) record_.add(w_.member.path, binding_, at, len);
}

bool PartWriter::done(std::uint64_t round, std::uint64_t at, std::uint64_t len) {
    const archive::Listed& m = *w_.listed;
    if (round != round_) return false;
    // The staged build is made durable before its commit: the disk starts
    // on each part as it comes, not on all of them then.
    file_.start_writeback(at, len);
    std::unique_lock lock(mutex_);
    // Parts that came in flight (partly) may make it whole before their
    // own done(): the first call to find it so holds it to the listing,
    // once, and the others have nothing more to do; nor has one whose
    // round is over. A member that passed is not written down again.
    if (round != round_ || whole_) return false;
    add(at, len);
    if (!binding_.empty()) record_.add(w_.member.path, binding_, at, len);
    if (have_ < m.size) return false;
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
