// Where a build is installed, and where the road keeps what it needs on the
// way: the game's build in the game folder, beside the working folder's
// state; the launcher's own build in the program's folder, with its state
// there. Everything the road and the commit touch is named here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quellvar {

struct Target {
    std::string base;           // the folder the state below lives in
    std::string folder;         // the build's own folder
    std::string staging_name;   // the staging folder's name in base
    std::string staging, journal, record, staged_record, drop;
    std::string record_name;    // the record's name in base
    std::string version_file;   // "" when the build's version is not written
    std::string archive;        // the archive downloaded whole
    std::string cut;            // what cut members had staged, for their chunks
    std::string cut_name;       // its name in base
    std::string parts;          // the parts fetched of members fetched in parts
    // Only the game's ("" for the launcher): the file that names the
    // build's program for a start without the manifest, staged with the
    // record and moved in with it by the commit; its name in base.
    std::string program_file, staged_program_file, program_file_name;
    // The file name of the build's program (at the top of folder) that a
    // road stages for its commit; "" stages none, and the commit then
    // leaves no program file.
    std::string program;
    // Only for a build that must be able to go back (the launcher's): where
    // the files it replaces or drops are kept, and what it adds.
    std::string old;            // "" for the game
    std::string trash;          // running files a rollback renamed aside
    // Called by a commit once the staged build has passed every check and
    // before its journal is written; what it throws stops the commit with
    // nothing moved.
    std::function<void()> before_journal;

    // The game, in the working folder.
    static const Target& game();
    // The launcher, in the program's folder.
    static Target launcher(const std::string& program_folder);

    bool keeps_old() const { return !old.empty(); }
    // A top-level name (its case key) a build may not bring into folder:
    // one the launcher keeps for its own state there.
    bool reserved(std::string_view top_key) const;
};

}  // namespace quellvar
