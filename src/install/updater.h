// What the update worker asks of the network and the game folder, behind one
// interface. On Linux the program loads it from a library of its own once the
// window is on screen, so that the first frame does not wait for libcurl,
// libsodium and everything they pull in to be mapped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/endpoint.h"
#include "net/meter.h"
#include "install/verify.h"

namespace quellvar {

// What a start does about the launcher's own build, before anything else.
struct LauncherStart {
    enum Kind {
        Go,        // nothing of the launcher's own to do
        OnTrial,   // this program is a new build just handed over to: it
                   // says so once it has fetched the manifest (launcher_confirmed)
        HandOver,  // a new build stands in the program's folder and this
                   // program is the old one: start it, and watch it
        Restart,   // the program's folder holds another build than this
                   // program: start it, and end
        Leave,     // this program was started as a new build it is not,
                   // and the old program that started it is watching: end
                   // at once, for that one to undo the update and go on
    };
    Kind kind = Go;
    std::string error;  // "" or why a new build was rolled back
    // OnTrial: the old program watches this one. Then a failure before
    // this program has come up ends it, quietly, for the old one to judge
    // and undo; unwatched, it stays, offline, as any start would.
    bool watched = false;
    // OnTrial, unwatched: this start is one of the new build's tries, until
    // it reaches the server or finds it cannot (launcher_void_try).
    bool trying = false;
};

// How far a hand-over to a new launcher has come: Committing from before
// its journal until the old program starts the new one (Handed).
enum class Trial { Absent, Handed, Started, Confirmed, RollingBack, Committing };

// Why a new launcher did not come up, as the program that judges it sees it.
enum class Blame {
    Build,    // its own: it is not tried again until the manifest names another
    Unknown,  // not shown to be its own: tried again, up to its third rollback
    Offline,  // the server could not be reached: tried again, no try counted
};

class Updater {
public:
    virtual ~Updater() = default;

    // Offline, before anything else: finishes or undoes an installation cut
    // short. Returns false when one still stands part-way in the game folder
    // (it could not be finished now): install must then run, whatever the
    // versions say. Never throws for what an installation left.
    virtual bool recover() = 0;

    // True when no installation stands part-way in the game folder: what it
    // holds is one whole build and may be started.
    virtual bool whole() = 0;

    // True when the game folder holds one whole build whose record says
    // every file still stands as it was written (sizes and times looked at,
    // no file read). What a cut update left staged is then dropped. False
    // sends the start to install, which fetches what differs: a repair.
    virtual bool intact() = 0;

    // The manifest's "data" object, checked as the server's answer must be.
    virtual nlohmann::json get_version_data(const Endpoint& endpoint) = 0;

    // Installs the build version: finishes the commit a part-way
    // installation of it left, or fetches what the game folder lacks of this
    // system's archive named by the manifest data (by ranges where the host
    // serves them, the whole archive otherwise), unpacking it as it arrives,
    // calls installing() after the last byte and installs the build, its
    // record, the name of its program (program, a file at the top of the
    // game folder) and its version written last.
    // Throws leaving the installed build as it was, or one stopped part-way
    // (whole() says which). meter, where given, hears of all its work.
    virtual void install(const std::string& version, const std::string& sistema,
                         const nlohmann::json& data, const Endpoint& endpoint, const std::string& program,
                         Meter* meter, const std::function<void()>& installing) = 0;

    // After install threw manifest::Overtaken: the manifest fetched again,
    // and what to go on with (manifest::after_overtaken). Throws as
    // get_version_data does.
    virtual std::optional<nlohmann::json> after_overtaken(const nlohmann::json& data, const std::string& sistema,
                                                          const Endpoint& endpoint) = 0;

    // The launcher's own build, in the program's folder, as the game's is
    // in the game folder; each takes the lock that folder's state is
    // changed under. First at every start, offline: finishes or undoes
    // what an update of the launcher left, and says what this start does.
    // Never throws.
    virtual LauncherStart launcher_begin() = 0;

    // Where the manifest names a launcher build for sistema other than
    // this program's (and not one that could not start here before):
    // installs it into the program's folder, keeping the old files, and
    // returns true; the new program is to be started next. False: nothing
    // to do. Throws naming the reason (a folder the player cannot write
    // to among them), the launcher as it was.
    // starting is told the new build's version as its update begins;
    // meter, where given, hears of all its work, and makes room for the
    // game's road that comes after it.
    virtual bool update_launcher(const nlohmann::json& data, const std::string& sistema,
                                 const Endpoint& endpoint, Meter* meter,
                                 const std::function<void(const std::string&)>& starting) = 0;

    // What an offline start has of the last one that reached the server:
    // The player's check of every file of the installed build
    // (verify::check, under the game folder's lock the caller holds).
    virtual verify::Result verify(Meter* meter, const std::atomic<bool>& stop) = 0;

    // keep_texts keeps the texts of a manifest as it was shown, and
    // last_texts gives them back (nothing where none were kept, or they
    // cannot be read). keep_program keeps the file name of the installed
    // build's program (each commit keeps it too), and offline_program gives
    // the path of the program that may start without a manifest: the game
    // folder's, where its build is whole (its commit finished, none
    // pending), the name was kept for this very build and the program
    // stands as the build's record wrote it; "" otherwise. Never throw.
    virtual void keep_texts(const nlohmann::json& data) = 0;
    virtual std::optional<nlohmann::json> last_texts() = 0;
    virtual void keep_program(const std::string& file_name) = 0;
    virtual std::string offline_program() = 0;
    // False where the record says the build's program file_name no longer
    // stands as written. Never throws.
    virtual bool program_stands(const std::string& file_name) = 0;

    // How far the hand-over has come, as the new program says.
    virtual Trial launcher_trial() = 0;

    // The new program ended, or was ended, before it said it had come up:
    // the old files come back. Where that was the build's own fault (it
    // ended or hung before its window, or the server answers this program
    // but did not answer that one), that build is not tried again until the
    // manifest names another; otherwise the next start tries it again, up
    // to its third rollback, where the server could be reached (being
    // offline is no fault of the build's, and counts no try). Returns the
    // line that says so. Throws naming what could not be brought back.
    virtual std::string roll_back_launcher(Blame blame) = 0;

    // This program is a new build on trial that nothing watches, and this
    // start proved nothing about it (it could not reach the server, or the
    // player closed it first): it stays on trial, and the start counts as
    // no try; the next start that reaches the server decides. Never throws;
    // any thread.
    virtual void launcher_void_try() = 0;

    // This new program has shown its window and fetched the manifest: the
    // old one may end, and its files go once it has. Never throws: what
    // cannot go now goes at a later start.
    virtual void launcher_confirmed() = 0;
};

// The updater of this program: linked in, or loaded from the library beside
// the executable. Throws when that library cannot be loaded. Called on the
// worker thread: loading takes a while.
std::unique_ptr<Updater> open_updater();

}  // namespace quellvar
