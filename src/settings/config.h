// Every fixed value of the launcher. Nothing here is read from a file, the
// command line or the environment: changing a value means building again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "settings/bounds.h"

namespace quellvar {

// The https origin of the game's server: scheme and host, no trailing "/".
// These three are fixed when the program is built (server_settings.cpp).
extern const std::string_view API_BASE_URL;
// API_BASE_URL followed by "/api/launcher/version".
extern const std::string_view API_URL;
// CA bundle to trust instead of the system's store; empty in release builds.
extern const std::string_view CA_FILE;
// The studio's Ed25519 public keys, each base64 of its 32 bytes, between
// spaces (two while the studio moves to a new key). When set, only a
// manifest the studio signed with one of them is used; empty: the server is
// trusted as is.
extern const std::string_view PUBLIC_KEY;
// What this build of the launcher is: its sources and the settings above.
// The program and the updater library it loads must carry the same.
extern const std::string_view BUILD_ID;

// The launcher's own version (x.y.z), as it was built.
extern const std::string_view LAUNCHER_VERSION;

inline constexpr std::string_view TEMP_ZIP = "update.zip";
inline constexpr std::string_view GAME_DIR = ".game_data";
// Beside the game folder, on the same disk: a new build being unpacked, the
// journal of one being moved in, and the lock one launcher per folder holds
// while it updates.
inline constexpr std::string_view STAGING_DIR = ".game_data.staging";
// The bytes of big stored members a cut road had staged, kept for the next
// road to copy the chunks they hold.
inline constexpr std::string_view CUT_DIR = ".game_data.cut";
// Which parts of the big members fetched in parts a cut road had staged,
// and under what, for the next road to fetch only the rest.
inline constexpr std::string_view PARTS_FILE = ".game_data.staging.parts";
inline constexpr std::string_view JOURNAL_FILE = ".game_data.journal";
inline constexpr std::string_view LOCK_FILE = ".game_data.lock";
// The highest manifest serial accepted in signed mode.
inline constexpr std::string_view SERIAL_FILE = ".game_data.serial";
// What the installed build is made of, file by file, and the same for the
// build being staged, which the commit makes the installed one's.
inline constexpr std::string_view RECORD_FILE = ".game_data.record";
inline constexpr std::string_view STAGED_RECORD_FILE = ".game_data.staging.record";
// The files of the installed build that the staged one drops, each as it
// stood when the update looked: the commit removes those that still do.
inline constexpr std::string_view DROP_FILE = ".game_data.staging.drop";
// The player's few choices (the bandwidth limit), under the launcher's own
// prefix in the working folder.
inline constexpr std::string_view SETTINGS_FILE = ".quellvar.settings";
// What a start that cannot have the manifest shows and starts: the file
// name of the installed build's program (staged with the record, committed
// with it), and the texts of the last manifest shown, as they came.
inline constexpr std::string_view PROGRAM_FILE = ".game_data.program";
inline constexpr std::string_view STAGED_PROGRAM_FILE = ".game_data.staging.program";
inline constexpr std::string_view TEXTS_FILE = ".game_data.texts";
// The installed version, inside the game folder; the launcher's own name there.
inline constexpr std::string_view VERSION_NAME = "version.txt";
#ifdef _WIN32
inline constexpr std::string_view VERSION_FILE = ".game_data\\version.txt";
#else
inline constexpr std::string_view VERSION_FILE = ".game_data/version.txt";
#endif

// In the program's own folder: the launcher's own build travels the same
// road as the game's, with state of its own named alike. Beside those, the
// files a new build replaced or dropped, kept until the new program has
// shown that it starts, and the running program's files a rollback had to
// rename aside; the hand-over's state; the build that could not start,
// and how often one was tried; and the lock held while any of it changes.
inline constexpr std::string_view SELF_STAGING_DIR = ".quellvar.staging";
inline constexpr std::string_view SELF_JOURNAL_FILE = ".quellvar.journal";
inline constexpr std::string_view SELF_RECORD_FILE = ".quellvar.record";
inline constexpr std::string_view SELF_STAGED_RECORD_FILE = ".quellvar.staging.record";
inline constexpr std::string_view SELF_DROP_FILE = ".quellvar.staging.drop";
inline constexpr std::string_view SELF_ZIP = ".quellvar.zip";
inline constexpr std::string_view SELF_CUT_DIR = ".quellvar.cut";
inline constexpr std::string_view SELF_PARTS_FILE = ".quellvar.staging.parts";
inline constexpr std::string_view SELF_OLD_DIR = ".quellvar.old";
inline constexpr std::string_view SELF_TRASH_DIR = ".quellvar.trash";
inline constexpr std::string_view SELF_TRIAL_FILE = ".quellvar.trial";
inline constexpr std::string_view SELF_REFUSED_FILE = ".quellvar.refused";
inline constexpr std::string_view SELF_TRIES_FILE = ".quellvar.tries";
inline constexpr std::string_view SELF_TRYING_FILE = ".quellvar.trying";
// The highest serial of a signed manifest the program's folder has seen;
// and, published inside each launcher build, the serial it was published
// under, the floor of a fresh install.
inline constexpr std::string_view SELF_SERIAL_FILE = ".quellvar.serial";
inline constexpr std::string_view LAUNCHER_SERIAL_NAME = "quellvar-serial.txt";
// The Windows installer's list of what it laid down, beside the program.
inline constexpr std::string_view INSTALL_LOG_NAME = "quellvar-install.log";
inline constexpr std::string_view SELF_LOCK_FILE = ".quellvar.lock";
// Every name above starts so: a launcher build may not bring one.
inline constexpr std::string_view SELF_STATE_PREFIX = ".quellvar.";
// On Windows the shortcut, the installer and every launcher before this
// layout start quellvar.exe: the starter, which starts the launcher's own
// program beside it and stands in for it, so that the name a player's
// shortcut holds is never a running program's file, which an update can
// only rename.
inline constexpr std::string_view STARTER_NAME = "quellvar.exe";
inline constexpr std::string_view WINDOWS_PROGRAM_NAME = "quellvar-app.exe";
// The updater library of the Linux program, beside it.
inline constexpr std::string_view UPDATER_LIBRARY = "quellvar_updater.so";

inline constexpr std::string_view BG_MAIN = "#1a1a2e";
inline constexpr std::string_view BG_CARD = "#16213e";
inline constexpr std::string_view ACCENT_COLOR = "#e94560";
inline constexpr std::string_view TEXT_WHITE = "#ffffff";
inline constexpr std::string_view TEXT_DIM = "#aaaaaa";
// The enabled start button under the pointer: the accent, a fifth lighter.
inline constexpr std::string_view ACCENT_HOVER = "#ed6a80";
// The start button while it is disabled.
inline constexpr std::string_view BUTTON_DISABLED = "#444";

inline constexpr std::string_view WINDOW_SIZE = "850x600";
inline constexpr int SCROLL_WIDTH = 15;
inline constexpr int PROGRESS_THICKNESS = 25;

// A Tk font description: family, size in points, optional style.
struct Font {
    std::string_view family;
    int size;
    std::string_view style;  // "" or "bold"
};

inline constexpr Font FONT_BANNER{"Arial", 30, "bold"};
inline constexpr Font FONT_TITLE{"Arial", 12, "bold"};
inline constexpr Font FONT_CONTENT{"Arial", 9, ""};
inline constexpr Font FONT_STATUS{"Arial", 10, ""};
inline constexpr Font FONT_BUTTON{"Arial", 16, "bold"};


// Turns the relative path of a resource shipped with the program ("/" as
// separator) into a usable path: the resource folder joined with it.
std::string resource_path(std::string_view relative_path);

// Worked out once, at start-up.
extern const std::string PATH_BANNER_IMG;

}  // namespace quellvar
