#include "install/journal.h"

#include <string_view>

#include "platform/platform.h"

namespace quellvar::journal {

namespace {

// The journal's first line says which state it records; what follows a
// Pending mark is the version being committed.
constexpr std::string_view kPendingMark = "quellvar-install 1\n";
constexpr std::string_view kUnfinishedMark = "quellvar-unfinished 1\n";

}  // namespace

State status(const std::string& file) noexcept {
    try {
        // Not a file of ours (a folder, a link): no journal of ours ever
        // touched the folder.
        if (platform::kind_of(file) != platform::Kind::File) return {};
    } catch (const std::exception&) {
        return {State::Unfinished, ""};
    }
    std::string record;
    try {
        record = platform::read_file(file);
    } catch (const std::exception&) {
        // Ours, but unreadable: nothing vouches for the folder.
        return {State::Unfinished, ""};
    }
    if (record.rfind(kPendingMark, 0) == 0) return {State::Pending, record.substr(kPendingMark.size())};
    if (record.rfind(kUnfinishedMark, 0) == 0) return {State::Unfinished, ""};
    // Not ours either.
    return {};
}

void write_pending(const std::string& file, const std::string& version) {
    platform::write_file_atomically(file, std::string(kPendingMark) + version);
}

void write_unfinished(const std::string& file) {
    platform::write_file_atomically(file, std::string(kUnfinishedMark));
}

}  // namespace quellvar::journal
