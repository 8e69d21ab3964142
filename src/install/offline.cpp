#include "install/offline.h"

#include "install/install.h"
#include "install/record.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "settings/bounds.h"
#include "settings/config.h"
#include "zip/bounded_json.h"

namespace quellvar::offline {

namespace {

constexpr const char* kLists[] = {"noticias", "patch_notes", "proximas_caracteristicas"};
constexpr const char* kTextsMark = "quellvar-texts 1";
// A program's file name, and the line that binds it to one record.
constexpr std::size_t kProgramMax = 255;
constexpr std::string_view kRecordLine = "record ";

// The content of file, where it is a file of at most limit bytes.
std::optional<std::string> read_at_most(const std::string& file, std::uint64_t limit) {
    if (platform::kind_of(file) != platform::Kind::File) return std::nullopt;
    platform::ReadOnlyFile in(file);
    if (in.size() > limit) return std::nullopt;
    std::string text(static_cast<std::size_t>(in.size()), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t n = in.read_at(got, text.data() + got, text.size() - got);
        if (n == 0) return std::nullopt;  // cut short under us
        got += n;
    }
    return text;
}

// The SHA-256 of a record file's bytes: what a program's name is kept for.
std::string record_hash(const std::string& file) {
    platform::ReadOnlyFile in(file);
    crypto::Sha256 sha;
    std::string buffer(1 << 16, '\0');
    for (std::uint64_t at = 0;;) {
        const std::size_t n = in.read_at(at, buffer.data(), buffer.size());
        if (n == 0) break;
        sha.update(buffer.data(), n);
        at += n;
    }
    return sha.hex();
}

// The program file's content: the name, then the record it belongs to, so
// that a commit that leaves it behind (an older launcher's, say) leaves a
// name no start takes for the new build's.
std::string program_text(const std::string& file_name, const std::string& record) {
    return file_name + "\n" + std::string(kRecordLine) + record_hash(record) + "\n";
}

}  // namespace

void keep_texts(const nlohmann::json& data) noexcept {
    try {
        nlohmann::json kept = {{"format", kTextsMark}, {"data", nlohmann::json::object()}};
        for (const char* list : kLists)
            if (data.is_object() && data.contains(list)) kept["data"][list] = data[list];
        platform::write_file_atomically(std::string(TEXTS_FILE), kept.dump());
    } catch (const std::exception&) {
    }
}

std::optional<nlohmann::json> last_texts() noexcept {
    try {
        // No bigger than a manifest, looked at before it is read.
        const auto text = read_at_most(std::string(TEXTS_FILE), MANIFEST_MAX_BYTES);
        if (!text) return std::nullopt;
        const nlohmann::json kept = bounded_json::parse(*text);
        if (!kept.is_object() || kept.value("format", "") != kTextsMark || !kept.contains("data") ||
            !kept["data"].is_object())
            return std::nullopt;
        return kept["data"];
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void keep_program(const std::string& file_name, const Target& t) noexcept {
    try {
        if (platform::kind_of(t.record) != platform::Kind::File) return;
        const std::string text = program_text(file_name, t.record);
        if (read_at_most(t.program_file, kProgramMax + 100) == text) return;
        platform::write_file_atomically(t.program_file, text);
    } catch (const std::exception&) {
    }
}

void stage_program(const std::string& file_name, const Target& t) {
    platform::write_file_atomically(t.staged_program_file, program_text(file_name, t.staged_record));
}

std::string program(const Target& t) noexcept {
    try {
        const auto text = read_at_most(t.program_file, kProgramMax + 100);
        if (!text) return "";
        const std::size_t end = text->find('\n');
        if (end == std::string::npos) return "";
        const std::string name = text->substr(0, end);
        // Only a plain name at the top of the game folder, as the manifest's
        // gave it.
        if (name.empty() || name.size() > kProgramMax ||
            name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos || name == "." || name == "..")
            return "";
        if (install::status(t).kind != install::State::Whole) return "";
        if (platform::kind_of(t.record) != platform::Kind::File) return "";
        // Kept for the build the record names now, not one before it.
        if (text->substr(end + 1) != std::string(kRecordLine) + record_hash(t.record) + "\n") return "";
        const auto rec = record::read(t.record);
        if (!rec) return "";
        record::TreeStamps stamps(t.folder);
        for (const record::Entry& e : *rec)
            if (e.path == name) return record::stands(e, stamps(e.path)) ? record::file_of(t.folder, name) : "";
        return "";
    } catch (const std::exception&) {
        return "";
    }
}

bool stands(const std::string& file_name, const Target& t) noexcept {
    try {
        const auto rec = record::read(t.record);
        if (!rec) return true;
        record::TreeStamps stamps(t.folder);
        for (const record::Entry& e : *rec)
            if (e.path == file_name) return record::stands(e, stamps(e.path));
        return true;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace quellvar::offline
