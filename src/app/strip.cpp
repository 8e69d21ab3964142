#include "app/strip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "net/http.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "zip/member_writer.h"

namespace quellvar::strip {

namespace {

// How long the rate remembers: a few seconds, as butler and qBittorrent
// smooth theirs, so that the time left does not jump with each moment.
constexpr double kRateSeconds = 5.0;
// Bytes must have come this long before a rate, and a time left, is said.
constexpr double kRateAfter = 3.0;
// Nothing has come for this long: no rate is said, nor a time left, until
// bytes come again (a rate that only decays says nothing true).
constexpr double kStalledAfter = kRateSeconds;
// A time left past this is no time to give.
constexpr double kLongestLeft = 100 * 3600.0;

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

std::string time_text(double seconds) {
    // Within what a whole number of seconds holds, whatever is given.
    const double within = std::isfinite(seconds) ? std::clamp(std::ceil(seconds), 1.0, 1e9) : 1e9;
    const auto s = static_cast<std::uint64_t>(within);
    if (s <= 90) return std::to_string(s) + " s";
    const std::uint64_t minutes = (s + 59) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min";
    const std::uint64_t h = minutes / 60, m = minutes % 60;
    std::string text = std::to_string(h);
    text += " h";
    if (m > 0) {
        text += ' ';
        text += std::to_string(m);
        text += " min";
    }
    return text;
}

void Rate::sample(const Meter::Reading& r, std::chrono::steady_clock::time_point now) {
    if (!last_ || r.all_fetched < last_bytes_) {
        last_ = now;
        last_bytes_ = r.all_fetched;
        return;
    }
    const double dt = std::chrono::duration<double>(now - *last_).count();
    if (dt <= 0) return;
    const double came = static_cast<double>(r.all_fetched - last_bytes_);
    last_ = now;
    last_bytes_ = r.all_fetched;
    idle_ = came == 0 ? idle_ + dt : 0;
    // Nothing has come yet: no rate to speak of, and none to smooth from.
    if (history_ == 0 && came == 0) return;
    const double now_rate = came / dt;
    if (history_ == 0) {
        rate_ = now_rate;
    } else {
        const double keep = std::exp(-dt / kRateSeconds);
        rate_ = keep * rate_ + (1 - keep) * now_rate;
    }
    history_ += dt;
}

std::optional<double> Rate::bytes_per_second() const {
    if (history_ < kRateAfter || idle_ >= kStalledAfter || rate_ < 1) return std::nullopt;
    return rate_;
}

std::optional<double> Rate::seconds_left(const Meter::Reading& r) const {
    const auto rate = bytes_per_second();
    if (!rate || r.fetched >= r.fetch) return std::nullopt;
    const double left = static_cast<double>(r.fetch - r.fetched) / *rate;
    if (left > kLongestLeft) return std::nullopt;
    return left;
}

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
