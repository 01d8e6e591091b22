/*
 * Parses the harness's --trust-ca and --feeds options into VulnOptions and later turns them into a
 * vuln::Deployment. parseVulnOption is offered each argument with its value and claims only these
 * two options. installVulnOptions, run after parsing, starts from the built-in deployment. It adds
 * the CA file's PEM text as extra trust and replaces the feeds from the feeds file. It installs
 * the result only when every given file was read and accepted.
 */
#include "host/harness/vuln_options.hpp"

#include "vuln/feeds.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace larkspin::harness {

namespace {
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return s.str();
}
} // namespace

bool parseVulnOption(std::string_view arg, std::string_view value, VulnOptions& o, bool& ok) {
    // Chooses which optional this argument fills; any other argument leaves slot null and is
    // handed back to the other option parsers.
    std::optional<std::string>* slot = arg == "--trust-ca" ? &o.trustCa : arg == "--feeds" ? &o.feeds : nullptr;
    if (!slot)
        return false;
    // An empty value is still stored, but ok reports it; giving an option twice keeps the later
    // value.
    ok = !value.empty();
    *slot = std::string(value);
    return true;
}

bool installVulnOptions(const VulnOptions& o) {
    vuln::Deployment d = vuln::builtInDeployment();
    if (o.trustCa) {
        auto pem = readFile(*o.trustCa);
        // Only the presence of a PEM header is checked here; the certificate itself is not parsed.
        if (!pem || pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            (void)std::fprintf(stderr, "larkspin-harness: %s holds no PEM certificate\n", o.trustCa->c_str());
            return false;
        }
        d.extraTrustPem = *pem;
    }
    if (o.feeds) {
        auto text = readFile(*o.feeds);
        if (!text) {
            (void)std::fprintf(stderr, "larkspin-harness: cannot read %s\n", o.feeds->c_str());
            return false;
        }
        auto replaced = vuln::withFeedsFile(std::move(d), *text);
        if (!replaced) {
            (void)std::fprintf(stderr, "larkspin-harness: %s: %s\n", o.feeds->c_str(), replaced.message().c_str());
            return false;
        }
        // d was moved into withFeedsFile, so it must be reassigned from the result before it is
        // installed.
        d = std::move(replaced).value();
    }
    // Every failure above returns before this call, so nothing is installed unless all given files
    // succeeded.
    vuln::installDeployment(std::move(d));
    return true;
}

} // namespace larkspin::harness
