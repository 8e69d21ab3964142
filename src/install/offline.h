// What a start that cannot have the manifest still has of the last one
// that did: the texts it showed, and the installed build's program, which
// may start where its build is whole.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "install/target.h"

namespace quellvar::offline {

// Keeps the three lists of the manifest data as they came (nothing else of
// it), whole or not at all. Never throws: a text not kept costs only an
// offline start its texts.
void keep_texts(const nlohmann::json& data) noexcept;

// The lists kept last, as a manifest's data holds them; nothing where none
// were kept or the file is not one of ours. Never throws.
std::optional<nlohmann::json> last_texts() noexcept;

// Keeps the file name of the installed build's program, for the build its
// record names now (none without a record). Never throws.
void keep_program(const std::string& file_name, const Target& t = Target::game()) noexcept;

// Stages the file name of the program of the build staged in t, for the
// build's record staged already: the commit moves both in together. Throws
// naming the file.
void stage_program(const std::string& file_name, const Target& t);

// The path (below the working folder) of the program kept, where the
// installed build is whole (its commit finished, none pending), the name
// was kept for the record in place, and the record says the program stands
// as it was written; "" otherwise, and where no program was kept for this
// build (one an older launcher installed, or committed over another).
// Never throws.
std::string program(const Target& t = Target::game()) noexcept;

// False where the record in place names the file at the top of the build's
// folder and says it no longer stands as it was written (a check found it
// damaged, say); true otherwise, no record included. Never throws.
bool stands(const std::string& file_name, const Target& t = Target::game()) noexcept;

}  // namespace quellvar::offline
