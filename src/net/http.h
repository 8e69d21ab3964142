// HTTPS GET on libcurl: certificates and host names always verified, only
// https spoken (redirects included), the body handed over as it arrives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/budget.h"

namespace quellvar::http {

struct Limits {
    std::chrono::seconds connect{15};  // TCP and TLS set-up
    std::chrono::seconds total{0};     // the whole exchange; 0: no limit
    // Slower than min_rate bytes a second for a whole stall period fails;
    // 0: no limit.
    std::chrono::seconds stall{0};
    long min_rate = 1;
    long max_redirects = 5;
};

struct Options {
    std::string ca_file;  // trust only this CA file; empty: the system's store
    Limits limits;
    // The budget the body's bytes are taken from, as they come (none: as
    // fast as they come); pausable: the transfer waits while it is paused.
    Budget* budget = nullptr;
    bool pausable = false;
    std::vector<std::string> headers;  // extra request headers, "Name: value"
    // HTTP/1.1 even where the server offers HTTP/2: one large body moves
    // faster without HTTP/2's framing and flow control.
    bool http1 = false;
};

// The final response's head (after any redirects); raw header values.
struct Head {
    long status = 0;
    std::optional<std::string> content_length;
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> accept_ranges;
    std::optional<std::string> retry_after;
};

// How long a Retry-After header asks to wait: delta-seconds or an HTTP
// date (a date past is no wait); nullopt where there is none, or it is
// neither.
std::optional<std::chrono::seconds> retry_after(const Head& head);

// Called once, when the final response's body begins (or, for an empty
// body, when the transfer has ended well), before any on_data.
using OnBegin = std::function<void(const Head&)>;
// Called with the body's bytes in order, in pieces of any size.
using OnData = std::function<void(std::string_view)>;

// The server gave no answer: no connection, none in time, or one cut off. A
// certificate that is refused is an answer, and fails otherwise.
struct NoAnswer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A transfer the player's pause held, whose connection was lost meanwhile
// (a server lets an idle one go): no fault of the host's. Asked again from
// where it stopped, it goes on.
struct Interrupted : NoAnswer {
    using NoAnswer::NoAnswer;
};

// Lost after the limit held the transfer back long enough for a host to
// give up on so slow a reader: asked again, but only a few times in a
// row, since a host that drops every answer is at fault all the same.
struct HeldByLimit : Interrupted {
    using Interrupted::Interrupted;
};

// The server stopped sending before the end of what it said it would send:
// the connection was lost part-way.
struct CutShort : NoAnswer {
    using NoAnswer::NoAnswer;
};

// The server answered with an error status.
struct ErrorStatus : std::runtime_error {
    ErrorStatus(long code, const std::string& what) : std::runtime_error(what), status(code) {}
    long status;
};

// Makes libcurl ready; call once on the main thread before any other thread
// transfers anything.
void global_init();

// GETs url and streams the final response's body. Returns that response's
// status; does not judge it. Throws std::runtime_error naming the address on
// any transport failure (NoAnswer where the server gave none); an exception
// from a callback ends the transfer and is rethrown as it is.
long get(const std::string& url, const Options& options, const OnBegin& on_begin,
         const OnData& on_data);

// Requests one after another over the same connection where the server
// keeps it open: no new TLS handshake for each. One thread at a time.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // As http::get.
    long get(const std::string& url, const Options& options, const OnBegin& on_begin,
             const OnData& on_data);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace quellvar::http
