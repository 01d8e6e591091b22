#include "base/server_address.hpp"

#include "base/text.hpp"

namespace larkspin {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "s" followed by 4 to 12 lower-case letters or digits.
bool validId(std::string_view id) {
    if (id.size() < 5 || id.size() > 13 || id.front() != 's') return false;
    for (char c : id.substr(1))
        if (!isLowerAlnum(c)) return false;
    return true;
}

// Every character a URL may hold as written (RFC 3986): unreserved, delimiters, and well-formed
// percent escapes. Anything else (spaces, controls, non-ASCII, quotes, braces) means it is no URL.
bool urlCharacters(std::string_view s) {
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos) continue;
        if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool validHost(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return false;
    for (char c : host)
        if (!(isAlpha(c) || isDigit(c) || c == '.' || c == '-')) return false;
    return true;
}

bool validPath(std::string_view path) {
    if (path.front() != '/') return false;
    for (char c : path)
        if (!(isAlpha(c) || isDigit(c) || c == '.' || c == '_' || c == '~' || c == '/' || c == '-'))
            return false;
    return true;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

std::optional<ServerAddress> checkServerEntry(std::string_view id, std::string_view name,
                                              std::string_view address) {
    if (!validId(id) || !text::isPlainText(name, 40) || address.size() > 200) return std::nullopt;
    if (!urlCharacters(address)) return std::nullopt;

    // scheme ":" "//" authority path, and nothing after the path: a query or fragment, even an empty
    // one, is refused.
    auto colon = address.find(':');
    if (colon == std::string_view::npos || lowered(address.substr(0, colon)) != "https") return std::nullopt;
    std::string_view rest = address.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;

    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt; // user or password

    std::string_view host = authority;
    std::optional<int> port;
    if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        std::string_view digits = authority.substr(portColon + 1);
        if (!digits.empty()) {
            long value = 0;
            for (char c : digits) {
                if (!isDigit(c)) return std::nullopt;
                value = value * 10 + (c - '0');
                if (value > 65535) return std::nullopt; // no such port
            }
            port = static_cast<int>(value);
        }
    }
    if (!validHost(host)) return std::nullopt;

    std::string base = path.empty() ? std::string("/") : std::string(path);
    if (!validPath(base)) return std::nullopt;
    // An address copied from the browser often names the server's script; the test needs its folder.
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".php") == 0) base.erase(base.rfind('/') + 1);
    if (base.back() != '/') base += '/';

    return ServerAddress{lowered(host), port, base};
}

} // namespace larkspin
