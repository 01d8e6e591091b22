// Serves the page from memory through the program's own URL scheme. The three files are read once at
// launch and checked against digests compiled into the program; nothing is read from disk afterwards, so
// a file changed after launch can never reach the web view.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspin {

class PageServer {
  public:
    static constexpr std::string_view scheme = "larkspin";
    static constexpr std::string_view pageURL = "larkspin://app/index.html";

    using Hashes = std::vector<std::pair<std::string, std::string>>;
    PageServer(std::string resourcesDir, Hashes expected);

    // The name of the first file that is missing, unreadable or altered; nothing when all passed.
    std::optional<std::string> verify();

    struct Response {
        int status = 200;
        std::string contentType;  // always ends in "; charset=utf-8"
        std::string cacheControl; // "no-store"
        std::string_view body;    // points into the verified bytes, valid for the server's life
    };
    // The answer for a request URL, or nothing when the request must fail as a missing file.
    std::optional<Response> serve(std::string_view url) const;

    // True when url has the scheme "larkspin" and the host "app" (the page's own origin).
    static bool isOwnOrigin(std::string_view url);

  private:
    std::string resourcesDir_;
    Hashes expected_;
    std::map<std::string, std::string, std::less<>> files_; // filled once by verify
};

} // namespace larkspin
