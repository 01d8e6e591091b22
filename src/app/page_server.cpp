/*
 * Keeps the page's files in memory after verify has checked each expected file against its SHA-256
 * digest, and answers only requests whose scheme is the program's and whose host is "app". Call
 * verify first: until it has run, files_ is empty and serve finds nothing. Response bodies are
 * views into files_, so they stay valid only while the server lives.
 */
#include "app/page_server.hpp"

#include "base/crypto.hpp"

#include <fstream>
#include <sstream>

namespace larkspin {

namespace {

struct UrlParts {
    std::string_view scheme, host, path;
};

// Splits "scheme://host/path?query#fragment". Only what serving needs; anything odd gives nothing.
std::optional<UrlParts> split(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    UrlParts parts;
    parts.scheme = url.substr(0, colon);
    std::string_view rest = url.substr(colon + 3);
    auto hostEnd = rest.find_first_of("/?#");
    parts.host = rest.substr(0, hostEnd);
    if (hostEnd == std::string_view::npos) return parts;
    rest = rest.substr(hostEnd);
    parts.path = rest.substr(0, rest.find_first_of("?#"));
    return parts;
}

std::string_view contentTypeFor(std::string_view path) {
    // Takes the text after the last dot: "index.html" is text/html, and a path with no dot is
    // application/octet-stream.
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    return "application/octet-stream";
}

} // namespace

PageServer::PageServer(std::string resourcesDir, Hashes expected)
    : resourcesDir_(std::move(resourcesDir)), expected_(std::move(expected)) {}

std::optional<std::string> PageServer::verify() {
    // Stops at the first failure, so files_ keeps only the files checked before it. An empty
    // directory fails the first file, and an empty list passes with nothing loaded.
    for (const auto& [name, digest] : expected_) {
        if (resourcesDir_.empty()) return name;
        std::ifstream in(resourcesDir_ + "/" + name, std::ios::binary);
        if (!in) return name;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad()) return name;
        std::string data = std::move(bytes).str();
        // The computed hex is compared exactly as a string, so letter case must match.
        if (crypto::sha256Hex(data) != digest) return name;
        files_[name] = std::move(data);
    }
    return std::nullopt;
}

bool PageServer::isOwnOrigin(std::string_view url) {
    auto parts = split(url);
    return parts && parts->scheme == scheme && parts->host == "app";
}

std::optional<PageServer::Response> PageServer::serve(std::string_view url) const {
    auto parts = split(url);
    if (!parts || parts->scheme != scheme || parts->host != "app") return std::nullopt;
    if (parts->path.empty() || parts->path.front() != '/') return std::nullopt;
    // The key is the path without its leading slash, "/index.html" becomes "index.html"; query and
    // fragment were already dropped by split.
    auto it = files_.find(parts->path.substr(1));
    if (it == files_.end()) return std::nullopt;
    Response r;
    r.contentType = std::string(contentTypeFor(parts->path)) + "; charset=utf-8";
    r.cacheControl = "no-store";
    r.body = it->second;
    return r;
}

} // namespace larkspin
