// One bounded HTTPS request at a time. Everything the app takes from the network passes through here, so
// the limits live in one place: a byte cap checked while the body streams in, a deadline, redirects only
// to HTTPS (or none), no cookies, caches or stored credentials, a fixed User-Agent, and success only on
// status 200. Nothing here throws; a failure is none or false and the caller says what it means.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace larkspin::vuln {

class Fetch {
  public:
    // Why the last request failed, for logs and tests; callers word their own messages.
    enum class Failure {
        None,
        Network,     // connection, TLS or protocol error (a refused redirect target among them)
        Status,      // the final answer was not status 200 (a redirect not followed lands here)
        TooLarge,    // the announced length or the bytes received passed the cap
        Deadline,    // the request ran past the deadline
        Incomplete,  // the body ended before its announced length
        File,        // the download could not be written or moved into place
    };

    using Progress = std::function<void(double)>;

    explicit Fetch(std::int64_t maxBytes, bool allowRedirects = false,
                   std::string userAgent = "Larkspin security list", double deadline = 60.0);
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;

    // The body of a GET of url, or none.
    std::optional<std::vector<std::uint8_t>> data(const std::string& url);
    // Stores the body of a GET of url at path; true only when the whole body is there. The body goes to a
    // private temporary file beside path and is moved into place once complete; path is never replaced
    // when something is already there.
    bool download(const std::string& url, const std::string& path);

    // Set before download: fractions from 0 to 1 while the body arrives, when its length is known.
    Progress onProgress;

    Failure failure() const { return failure_; }
    long status() const { return status_; }

  private:
    // Runs the one request this object serves; the body goes to buffer, or to fd when buffer is null.
    bool perform(const std::string& url, std::vector<std::uint8_t>* buffer, int fd);

    std::int64_t maxBytes_;
    bool allowRedirects_;
    std::string userAgent_;
    double deadline_;
    bool used_ = false;
    Failure failure_ = Failure::None;
    long status_ = 0;
};

} // namespace larkspin::vuln
