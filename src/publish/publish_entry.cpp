#include <iostream>
#include <string>
#include <vector>

#include "net/http.h"
#include "platform/platform.h"
#include "publish/options.h"
#include "publish/progress.h"
#include "publish/publication.h"
#include "publish/report.h"
#include "publish/set_live.h"

#include <nlohmann/json.hpp>

namespace {

// Exit statuses a pipeline reads: done; refused before anything was
// written; failed while writing (the tree as a cut run leaves it, put back
// by the next); interrupted (128 and the signal).
constexpr int kDone = 0, kRefused = 1, kFailedWriting = 2;

}  // namespace

int main(int argc, char** argv) {
    namespace publish = quellvar::publish;
    std::vector<std::string> args;
    try {
        args = quellvar::platform::arguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "publish: " << e.what() << std::endl;
        return kRefused;
    }
    if (publish::asks_for_help(args)) {
        std::cout << publish::kHelp;
        return kDone;
    }
    // Alone, it asks for the publisher's own; beside others, it names the build's.
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "quellvar-publish " << QUELLVAR_PUBLISHER_VERSION << std::endl;
        return kDone;
    }
    bool json = false;
    for (const auto& a : args) json = json || a == "--json";
    publish::Report report;
    const auto fail = [&](const std::string& what, int status) {
        for (const auto& note : report.notes) std::cerr << note << "\n";
        std::cerr << "publish: " << what << std::endl;
        if (json) std::cout << publish::failure_json(what, status, report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return status;
    };
    publish::Options options;
    try {
        options = publish::parse_options(args);
    } catch (const std::exception& e) {
        if (!json) std::cerr << publish::kUsage;
        return fail(e.what(), kRefused);
    }
    try {
        if (options.live) quellvar::http::global_init();
        if (options.set_live)
            publish::set_live(options, report);
        else
            publish::publish(options, report);
    } catch (const publish::Interrupted& e) {
        return fail(e.what(), 128 + e.signal);
    } catch (const std::exception& e) {
        return fail(e.what(), report.writing ? kFailedWriting : kRefused);
    }
    std::ostream& lines = json ? std::cerr : std::cout;
    for (const auto& note : report.notes) lines << note << "\n";
    lines << publish::summary_text(report) << std::endl;
    if (json) std::cout << publish::report_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    // A dry run that found what the real run would refuse says so by its status.
    return report.refusals.empty() ? kDone : kRefused;
}
