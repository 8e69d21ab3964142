#include "app/strip.h"

#include <algorithm>
#include <cstdio>

#include "net/http.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "zip/member_writer.h"

namespace quellvar::strip {

namespace {

std::string with_comma(double value, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s(buf);
    for (char& c : s)
        if (c == '.') c = ',';
    return s;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
    if (bytes < 1000) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Rounded to three figures, 999.6 kB is 1,00 MB.
    while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
        value /= 1000.0;
        ++unit;
    }
    const int decimals = value >= 99.95 ? 0 : value >= 9.995 ? 1 : 2;
    return with_comma(value, decimals) + " " + kUnits[unit];
}

std::string rate_text(double bytes_per_second) {
    return size_text(static_cast<std::uint64_t>(std::max(0.0, bytes_per_second))) + "/s";
}

std::string time_text(double seconds) { return duration_text(seconds); }

std::string before_first_byte(std::uint64_t fetch, std::uint64_t room) {
    // Without the manifest's numbers, the room is known only once the
    // archive's members come.
    if (room == 0) return size_text(fetch) + " por descargar";
    return size_text(fetch) + " por descargar · " + size_text(room) + " en disco";
}

std::string working_line(const Meter::Reading& r, const Rate& rate) {
    if (!r.begun) return "";
    const std::string sep = " · ";
    if (r.doing == Meter::Doing::Verifying)
        return "Verificando… " + size_text(r.placed) + " de " + size_text(r.room);
    if (r.doing == Meter::Doing::Installing)
        return r.placed < r.room ? "Instalando: " + size_text(r.placed) + " de " + size_text(r.room)
                                 : "Instalando " + size_text(r.room) + "…";
    if (r.fetch > 0 && r.fetched == 0) return before_first_byte(r.fetch, r.room);
    if (r.fetch > 0 && r.fetched < r.fetch) {
        std::string line = size_text(r.fetched) + " de " + size_text(r.fetch);
        if (const auto bps = rate.bytes_per_second()) {
            line += sep + rate_text(*bps);
            if (const auto left = rate.seconds_left(r)) line += sep + "quedan " + time_text(*left);
        }
        return line;
    }
    // Nothing more comes from the hosts: what the disk already holds is
    // being put to use.
    if (r.placed < r.room) return "Aplicando cambios: " + size_text(r.placed) + " de " + size_text(r.room);
    return "";
}

namespace {

// A folder as the player finds it: whole, "." as the folder it stands for.
// Never throws: a line must come of every failure.
std::string place_of(const std::string& where) noexcept {
    try {
        if (where.empty() || where == ".") return platform::current_directory();
        return platform::absolute_path(where);
    } catch (...) {
        return where;
    }
}

}  // namespace

std::string failure_line(const std::exception& e) {
    if (const auto* room = dynamic_cast<const platform::NoRoom*>(&e)) {
        // A disk that filled while the build came: how much more it takes
        // is not known.
        if (room->needed == 0)
            return "El disco se llenó: libera espacio y pulsa Reintentar (en " + place_of(room->where) + ").";
        return "No hay espacio suficiente: hacen falta " + size_text(room->needed) + " y hay " +
               size_text(room->free) + " libres en " + place_of(room->where);
    }
    if (const auto* held = dynamic_cast<const platform::FileHeld*>(&e))
        return "Otro programa está usando " + held->path + ": ciérralo y pulsa Reintentar.";
    if (dynamic_cast<const http::CutShort*>(&e))
        return "Se cortó la conexión con el servidor: comprueba tu conexión y pulsa Reintentar.";
    if (dynamic_cast<const http::NoAnswer*>(&e))
        return "No se puede conectar con el servidor: comprueba tu conexión y pulsa Reintentar.";
    if (const auto* status = dynamic_cast<const http::ErrorStatus*>(&e))
        return "El servidor respondió con un error (HTTP " + std::to_string(status->status) +
               "): inténtalo de nuevo más tarde.";
    if (const auto* refused = dynamic_cast<const manifest::Refused*>(&e))
        return refused->why == manifest::Refused::Why::Signature
                   ? "La firma de la actualización no es válida: no se ha instalado nada."
                   : "El servidor ofrece una versión anterior a la ya recibida: no se ha instalado nada.";
    if (dynamic_cast<const manifest::Expired*>(&e))
        return "La información del servidor ha caducado: inténtalo de nuevo más tarde.";
    if (dynamic_cast<const manifest::Overtaken*>(&e) || dynamic_cast<const road::MemberFailed*>(&e))
        return "Lo que llegó no coincide con la versión publicada: pulsa Reintentar para descargarlo de nuevo.";
    return "No se pudo completar la actualización.";
}

}  // namespace quellvar::strip
