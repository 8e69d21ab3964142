#include "app/choices.h"

#include <algorithm>
#include <iterator>

#include "platform/platform.h"
#include "zip/bounded_json.h"

namespace quellvar {

namespace {

// Far more than a few choices take: a file larger is not one of ours.
constexpr std::uint64_t kMostBytes = 64 << 10;
constexpr const char* kFormat = "quellvar-settings 1";

}  // namespace

Choices::Choices(std::string file) : file_(std::move(file)) {
    try {
        if (platform::kind_of(file_) != platform::Kind::File) return;
        platform::ReadOnlyFile in(file_);
        if (in.size() > kMostBytes) return;
        std::string text(static_cast<std::size_t>(in.size()), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const std::size_t n = in.read_at(got, text.data() + got, text.size() - got);
            if (n == 0) break;
            got += n;
        }
        text.resize(got);
        nlohmann::json j = bounded_json::parse(text);
        if (!j.is_object()) return;
        // Some other program's file under our name: not ours to read.
        if (const auto f = j.find("format");
            f != j.end() && !(f->is_string() && f->get<std::string>().starts_with("quellvar-settings ")))
            return;
        all_ = std::move(j);
        const auto it = all_.find("limit");
        if (it != all_.end() && it->is_number_unsigned()) {
            const std::uint64_t v = it->get<std::uint64_t>();
            if (std::find(std::begin(kLimits), std::end(kLimits), v) != std::end(kLimits)) limit_ = v;
        }
    } catch (const std::exception&) {
        all_ = nlohmann::json::object();
    }
}

void Choices::set_limit(std::uint64_t bytes_per_second) {
    limit_ = bytes_per_second;
    all_["limit"] = bytes_per_second;
    save();
}

void Choices::save() noexcept {
    try {
        // A later launcher's file keeps the format it says it is in.
        if (!all_.contains("format")) all_["format"] = kFormat;
        platform::write_file_atomically(file_, all_.dump(2) + "\n");
    } catch (const std::exception&) {
    }
}

}  // namespace quellvar
