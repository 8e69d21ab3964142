#include "install/target.h"

#include "platform/platform.h"
#include "settings/config.h"
#include "zip/members.h"

namespace quellvar {

const Target& Target::game() {
    static const Target t{.base = std::string(1, '.'),
                          .folder = std::string(GAME_DIR),
                          .staging_name = std::string(STAGING_DIR),
                          .staging = std::string(STAGING_DIR),
                          .journal = std::string(JOURNAL_FILE),
                          .record = std::string(RECORD_FILE),
                          .staged_record = std::string(STAGED_RECORD_FILE),
                          .drop = std::string(DROP_FILE),
                          .record_name = std::string(RECORD_FILE),
                          .version_file = std::string(VERSION_FILE),
                          .archive = std::string(TEMP_ZIP),
                          .cut = std::string(CUT_DIR),
                          .cut_name = std::string(CUT_DIR),
                          .parts = std::string(PARTS_FILE),
                          .program_file = std::string(PROGRAM_FILE),
                          .staged_program_file = std::string(STAGED_PROGRAM_FILE),
                          .program_file_name = std::string(PROGRAM_FILE),
                          .program = {},
                          .old = {},
                          .trash = {},
                          .before_journal = {}};
    return t;
}

Target Target::launcher(const std::string& program_folder) {
    const auto in = [&](std::string_view name) { return platform::join_path(program_folder, std::string(name)); };
    Target t;
    t.base = program_folder;
    t.folder = program_folder;
    t.staging_name = std::string(SELF_STAGING_DIR);
    t.staging = in(SELF_STAGING_DIR);
    t.journal = in(SELF_JOURNAL_FILE);
    t.record = in(SELF_RECORD_FILE);
    t.record_name = std::string(SELF_RECORD_FILE);
    t.staged_record = in(SELF_STAGED_RECORD_FILE);
    t.drop = in(SELF_DROP_FILE);
    t.archive = in(SELF_ZIP);
    t.cut = in(SELF_CUT_DIR);
    t.cut_name = std::string(SELF_CUT_DIR);
    t.parts = in(SELF_PARTS_FILE);
    t.old = in(SELF_OLD_DIR);
    t.trash = in(SELF_TRASH_DIR);
    return t;
}

bool Target::reserved(std::string_view top_key) const {
    if (!keeps_old()) return archive::is_launchers_own(top_key);
    // The program's folder is often the working folder too: the game's
    // state lives there beside the launcher's.
    for (const std::string_view prefix : {SELF_STATE_PREFIX, GAME_DIR, TEMP_ZIP})
        if (top_key.rfind(archive::case_key(std::string(prefix)), 0) == 0) return true;
    return archive::is_launchers_own(top_key);
}

}  // namespace quellvar
