/*
 * Pure string rules for paths and labels: absolute paths are validated and normalized, compared by
 * whole pieces, and quoted for shell and AppleScript, and ids are short stable names drawn from a
 * SHA-256 digest; fold and isPlainText pass through to the text helpers.
 */
#include "base/paths.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace larkspin::paths {

std::optional<std::string> cleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > 4095) return std::nullopt;
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) return std::nullopt;
    }
    // C1 controls are not control characters by this rule; only below 32 and 127 are.
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i >= path.size()) break;
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(i, end - i);
        if (piece == "." || piece == "..") return std::nullopt;
        out += '/';
        out.append(piece);
        i = end;
    }
    // A path of only slashes, such as "///", leaves nothing and becomes the root "/".
    if (out.empty()) out = "/";
    return out;
}

std::string fold(std::string_view text) { return text::fold(text); }

bool isInside(std::string_view path, std::string_view root) {
    if (path == root) return true;
    // Requiring a slash after root keeps "/ab" from counting as inside "/a".
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

bool isSafeLabel(std::string_view text) {
    if (text.empty() || text.size() > 200) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isPlainText(std::string_view text, std::size_t max) { return text::isPlainText(text, max); }

std::string shQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string asQuote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += '"';
    return out;
}

std::string id(std::string_view kind, std::string_view value) {
    auto digest = crypto::sha256(value);
    // Only the first 8 digest bytes are used, giving 16 hex digits after kind.
    return std::string(kind) + crypto::hex(digest.data(), 8);
}

} // namespace larkspin::paths
