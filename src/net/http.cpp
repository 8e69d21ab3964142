#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <strings.h>

#include "platform/platform.h"

namespace quellvar::http {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl hands over what the network gave it; a larger receive buffer means
// fewer, larger reads at full speed; much larger only spills out of the
// processor caches.
constexpr long kReceiveBuffer = 128 * 1024;

struct Transfer {
    const OnBegin* on_begin;
    const OnData* on_data;
    Head head;
    bool begun = false;
    std::exception_ptr failure;
    Budget* budget = nullptr;
    bool pausable = false;
    // The stall check: bytes that came in the window under way, from when.
    // Time the budget held the transfer is no stall.
    std::chrono::seconds stall{0};
    long min_rate = 1;
    std::chrono::steady_clock::time_point window_from = std::chrono::steady_clock::now();
    curl_off_t window_bytes = 0, came = 0;
    std::chrono::steady_clock::duration held{};  // by a pause, in the window under way
    std::chrono::steady_clock::duration longest_limit{};  // the longest the limit held one piece
    bool stalled = false;
    // Until the request goes out, the connect timeout judges: the stall
    // check counts from then.
    bool sent = false;
    CURL* curl = nullptr;
    const std::string* url = nullptr;

    void begin() {
        if (begun) return;
        begun = true;
        if (*on_begin) (*on_begin)(head);
    }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Each response of a redirect chain starts with its status line; only the
    // last response's headers matter.
    if (line.rfind("HTTP/", 0) == 0) {
        t->head = Head{};
        const size_t space = line.find(' ');
        if (space != std::string_view::npos)
            t->head.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    } else {
        const auto header = [&](std::string_view name, std::optional<std::string>& into) {
            if (line.size() > name.size() &&
                strncasecmp(line.data(), name.data(), name.size()) == 0)
                into = std::string(trim(line.substr(name.size())));
        };
        header("content-length:", t->head.content_length);
        header("content-range:", t->head.content_range);
        header("etag:", t->head.etag);
        header("last-modified:", t->head.last_modified);
        header("accept-ranges:", t->head.accept_ranges);
        header("retry-after:", t->head.retry_after);
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        t->begin();
        if (t->budget) {
            // Held here, the transfer reads nothing more until let go.
            // Time a pause held it is not the host's; time the limit did
            // is (the limit's share of a transfer is far above the least
            // rate a host must keep).
            std::chrono::steady_clock::duration limited{};
            t->held += t->budget->take(size * count, t->pausable, &limited);
            t->longest_limit = std::max(t->longest_limit, limited);
        }
        t->came += static_cast<curl_off_t>(size * count);
        if (*t->on_data) (*t->on_data)(std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        // Never let an exception unwind through libcurl's C frames.
        t->failure = std::current_exception();
        return 0;
    }
}

// The stall check, a few times a second: fewer than min_rate bytes a
// second over a whole stall period, a pause not counted, ends the
// transfer. A host that trickles is no less stalled under a limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stall.count() == 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (!t->sent) {
        curl_off_t pretransfer = 0;
        t->sent = curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
    }
    if (!t->sent || (t->budget && t->pausable && t->budget->paused())) {
        t->held = {};
        t->window_from = now;
        t->window_bytes = t->came;
        return 0;
    }
    if (now - t->window_from - t->held < t->stall) return 0;
    if (t->came - t->window_bytes < t->min_rate * static_cast<curl_off_t>(t->stall.count())) {
        t->stalled = true;
        return 1;
    }
    t->held = {};
    t->window_from = now;
    t->window_bytes = t->came;
    return 0;
}

struct HeaderListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

template <typename T>
void set(CURL* c, CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(c, option, value);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("cannot set up the HTTP client: ") +
                                 curl_easy_strerror(rc));
}

}  // namespace

std::optional<std::chrono::seconds> retry_after(const Head& head) {
    if (!head.retry_after || head.retry_after->empty()) return std::nullopt;
    const std::string& v = *head.retry_after;
    if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // Far beyond any wait worth keeping; no overflow whatever the digits.
        if (v.size() > 9) return std::chrono::seconds(999999999);
        return std::chrono::seconds(std::stol(v));
    }
    const time_t when = curl_getdate(v.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    const time_t now = std::time(nullptr);
    return std::chrono::seconds(when > now ? when - now : 0);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("cannot initialise libcurl");
    });
}

struct Session::Handle {
    CurlHandle curl{curl_easy_init()};
};

Session::Session() : handle_(std::make_unique<Handle>()) {
    if (!handle_->curl) throw std::runtime_error("cannot create an HTTP client");
}

Session::~Session() = default;

long get(const std::string& url, const Options& options, const OnBegin& on_begin,
         const OnData& on_data) {
    return Session().get(url, options, on_begin, on_data);
}

long Session::get(const std::string& url, const Options& options, const OnBegin& on_begin,
                  const OnData& on_data) {
    CURL* c = handle_->curl.get();
    // Every request is set up from nothing; the open connection stays.
    curl_easy_reset(c);
    char error[CURL_ERROR_SIZE] = "";
    Transfer t{&on_begin, &on_data, {}, false, nullptr};
    t.budget = options.budget;
    t.pausable = options.pausable;
    t.stall = options.limits.stall;
    t.min_rate = options.limits.min_rate;
    t.url = &url;
    t.curl = c;
    // Counted before the wait: a pause from here on, however short, may
    // have cost the connection.
    const std::uint64_t pauses = options.budget ? options.budget->pauses() : 0;
    if (options.budget && options.pausable) options.budget->wait_resumed();

    set(c, CURLOPT_URL, url.c_str());
    set(c, CURLOPT_ERRORBUFFER, error);
    // The buffer lives only as long as this request.
    struct Forget {
        CURL* c;
        ~Forget() { curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr)); }
    } forget{c};
    set(c, CURLOPT_NOSIGNAL, 1L);
    // https only, for the first request and for every redirect.
#if LIBCURL_VERSION_NUM >= 0x075500
    set(c, CURLOPT_PROTOCOLS_STR, "https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    // The Linux bundle's libcurl (Debian 11's 7.74) has only the bit masks.
    set(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    set(c, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    set(c, CURLOPT_FOLLOWLOCATION, 1L);
    set(c, CURLOPT_MAXREDIRS, options.limits.max_redirects);
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file.empty()) {
        // The system's own store, wherever this distribution keeps it.
        const std::string store = platform::system_ca_file();
        if (!store.empty()) set(c, CURLOPT_CAINFO, store.c_str());
    } else {
        set(c, CURLOPT_CAINFO, options.ca_file.c_str());
        // Only this authority: the built-in CA folder is switched off too,
        // where the TLS library has one (Schannel has none).
        const CURLcode rc = curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        if (rc != CURLE_OK && rc != CURLE_NOT_BUILT_IN)
            throw std::runtime_error(std::string("cannot set up the HTTP client: ") +
                                     curl_easy_strerror(rc));
    }
    // Schannel checks revocation too: a certificate whose revocation list
    // cannot be reached is not refused for that alone. Other TLS libraries
    // ignore this.
    set(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count() * 1000));
    if (options.limits.total.count() > 0)
        set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limits.total.count() * 1000));
    // Slower than min_rate for a whole stall period: no working line stays
    // that slow for long, so the transfer is going nowhere (on_progress;
    // libcurl's own check would take the player's pause for a stall).
    set(c, CURLOPT_NOPROGRESS, 0L);
    set(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(c, CURLOPT_XFERINFODATA, &t);
    HeaderList headers;
    for (const auto& h : options.headers) {
        curl_slist* more = curl_slist_append(headers.get(), h.c_str());
        if (!more) throw std::runtime_error("cannot set up the HTTP client for " + url);
        headers.release();
        headers.reset(more);
    }
    if (headers) set(c, CURLOPT_HTTPHEADER, headers.get());
    set(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (options.http1) set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(c, CURLOPT_HEADERFUNCTION, on_header);
    set(c, CURLOPT_HEADERDATA, &t);
    set(c, CURLOPT_WRITEFUNCTION, on_body);
    set(c, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    if (t.failure) std::rethrow_exception(t.failure);
    const auto stall_why = [&] {
        return "Operation too slow. Less than " + std::to_string(t.min_rate) + " bytes/sec transferred the last " +
               std::to_string(t.stall.count()) + " seconds";
    };
    // Silent across a pause, or dropped during it: no fault of the host's.
    if (rc != CURLE_OK && options.budget && options.pausable && options.budget->pauses() != pauses)
        throw Interrupted("GET " + url + " failed while paused: " +
                          (t.stalled ? stall_why() : error[0] ? std::string(error) : curl_easy_strerror(rc)));
    if (t.stalled) throw NoAnswer("GET " + url + " failed: " + stall_why());
    // A connection lost after the limit held this transfer back: a host
    // whose send buffer a slow reader drains this slowly may give up on it
    // (nginx's send_timeout) for our slowness, not its own fault.
    if (t.longest_limit > std::chrono::steady_clock::duration::zero() && t.came > 0 &&
        (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING))
        throw HeldByLimit("GET " + url + " failed while the limit held it: " +
                          (error[0] ? std::string(error) : curl_easy_strerror(rc)));
    if (rc != CURLE_OK) {
        std::string why = error[0] ? std::string(error) : curl_easy_strerror(rc);
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
            why = "the server's certificate was refused: " + why;
        switch (rc) {
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
            case CURLE_OPERATION_TIMEDOUT:
            case CURLE_GOT_NOTHING:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_PARTIAL_FILE:
                throw NoAnswer("GET " + url + " failed: " + why);
            default:
                throw std::runtime_error("GET " + url + " failed: " + why);
        }
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.head.status = status;
    t.begin();  // an empty body never reached on_body
    return status;
}

}  // namespace quellvar::http
