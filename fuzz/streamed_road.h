// The streamed road as the launcher takes it, for the fuzz targets: the
// input written to zip in pieces of a size its first byte picks, unpacked
// into dest as it arrives, then completed from the whole file or done again
// from it. Throws std::runtime_error where the launcher would refuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "update/unpack_whole.h"

inline void unpack_streamed(const std::uint8_t* data, std::size_t size, const std::string& zip,
                            const std::string& dest) {
    namespace qa = quellvar::archive;
    qa::StreamResult streamed;
    {
        qa::StreamExtractor stream(zip, dest);
        stream.started(0);
        quellvar::platform::OutputFile out(zip);
        const std::size_t step = size ? 1 + data[0] % 64 * 97 : 1;
        for (std::size_t at = 0; at < size; at += step) {
            const std::size_t n = std::min(step, size - at);
            out.write(data + at, n);
            stream.grown(at + n);
        }
        out.finish(0);
        streamed = stream.finish();
    }
    if (!streamed.trusted || !qa::complete_streamed(zip, dest, streamed)) {
        std::filesystem::remove_all(dest);
        std::filesystem::create_directories(dest);
        qa::extract_all(zip, dest);
    }
}
