// The version answer, as the update worker reads it: parsed, its lists and
// fields checked, the executable's name formed. Bad input fails with a
// message; anything else (a crash, another kind of exception) is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "app/main.h"
#include "install/network_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const nlohmann::json manifest =
            quellvar::NetworkManager::parse_manifest(body, "https://fuzz.invalid");
        quellvar::manifest_list(manifest, "noticias", "");
        quellvar::manifest_list(manifest, "patch_notes", "");
        quellvar::manifest_list(manifest, "proximas_caracteristicas", "• ");
        quellvar::manifest_string(manifest, "version");
        const std::string& exe = quellvar::manifest_string(manifest, "exe_name");
        quellvar::executable_file_name(exe, "linux");
        quellvar::executable_file_name(exe, "windows");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
