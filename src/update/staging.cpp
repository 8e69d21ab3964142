#include "update/staging.h"

#include "settings/config.h"
#include "update/download.h"
#include "platform/platform.h"
#include "update/unpack_whole.h"

namespace quellvar::staging {

void own_folder(const std::string& name) {
    if (platform::install_folder(".", name) && platform::os_name() == "windows")
        platform::hide_folder(name);
}

void make_fresh() {
    const std::string staging(STAGING_DIR);
    platform::remove_tree(staging);
    own_folder(staging);
}

void drop() noexcept { platform::discard(std::string(STAGING_DIR)); }

std::unique_ptr<archive::StreamExtractor> download(const std::string& sistema,
                                                   const ProgressCallback& progress,
                                                   const Endpoint& endpoint,
                                                   const std::optional<ArchiveCheck>& check) {
    const std::string zip(TEMP_ZIP);
    make_fresh();
    // Bytes nothing vouches for yet (the hash is checked at the end) are
    // unpacked only as far as the manifest says the archive unpacks to; a
    // manifest that names a hash but not that has nothing unpacked before the
    // hash has passed. Without a hash, the server is trusted as it is.
    std::unique_ptr<archive::StreamExtractor> stream;
    if (!check)
        stream = std::make_unique<archive::StreamExtractor>(zip, std::string(STAGING_DIR));
    else if (check->unpacked && check->members)
        stream = std::make_unique<archive::StreamExtractor>(
            zip, std::string(STAGING_DIR), archive::StreamBounds{*check->unpacked, *check->members});
    try {
        download::fetch(download::archive_url(endpoint, sistema), zip, download::options(endpoint),
                        progress, check, stream.get());
    } catch (...) {
        stream.reset();  // stops reading before the folder goes
        drop();
        throw;
    }
    return stream;
}

void complete(archive::StreamExtractor* streamed) {
    const std::string staging(STAGING_DIR), zip(TEMP_ZIP);
    try {
        const archive::StreamResult head_start =
            streamed ? streamed->finish() : archive::StreamResult{};
        if (!head_start.trusted || !platform::exists(staging) ||
            !archive::complete_streamed(zip, staging, head_start)) {
            make_fresh();
            archive::extract_all(zip, staging);
        }
        platform::flush_tree(staging);
    } catch (...) {
        drop();
        throw;
    }
}

void forget_archive() noexcept { platform::discard(std::string(TEMP_ZIP)); }

}  // namespace quellvar::staging
