#include "install/offline.h"

#include "install/install.h"
#include "install/record.h"
#include "platform/platform.h"
#include "settings/bounds.h"
#include "settings/config.h"
#include "zip/bounded_json.h"

namespace quellvar::offline {

namespace {

constexpr const char* kLists[] = {"noticias", "patch_notes", "proximas_caracteristicas"};
constexpr const char* kTextsMark = "quellvar-texts 1";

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
        const std::string file(TEXTS_FILE);
        if (platform::kind_of(file) != platform::Kind::File) return std::nullopt;
        const std::string text = platform::read_file(file);
        if (text.size() > MANIFEST_MAX_BYTES) return std::nullopt;
        const nlohmann::json kept = bounded_json::parse(text);
        if (!kept.is_object() || kept.value("format", "") != kTextsMark || !kept.contains("data") ||
            !kept["data"].is_object())
            return std::nullopt;
        return kept["data"];
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void keep_program(const std::string& file_name) noexcept {
    try {
        if (platform::kind_of(std::string(PROGRAM_FILE)) == platform::Kind::File &&
            platform::read_file(std::string(PROGRAM_FILE)) == file_name)
            return;
        platform::write_file_atomically(std::string(PROGRAM_FILE), file_name);
    } catch (const std::exception&) {
    }
}

std::string program(const Target& t) noexcept {
    try {
        const std::string file(PROGRAM_FILE);
        if (platform::kind_of(file) != platform::Kind::File) return "";
        const std::string name = platform::read_file(file);
        // Only a plain name at the top of the game folder, as the manifest's
        // gave it.
        if (name.empty() || name.size() > 255 || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos ||
            name == "." || name == "..")
            return "";
        if (install::status(t).kind != install::State::Whole) return "";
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

}  // namespace quellvar::offline
