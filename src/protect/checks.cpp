// The security checks' common half: which profile's readers run, the one-click fixes and how a fix is
// asked for and answered.
#include "protect/checks.hpp"

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "platform/services.hpp"
#include "protect/admin.hpp"
#include "protect/checks_internal.hpp"

#include <sys/stat.h>

namespace larkspin::Protect {

namespace {

// A function-local static behind a lock, changed only by setSourcesForTesting; while it is empty,
// every reader uses the default Sources.
Locked<std::optional<Sources>>& override() {
    static Locked<std::optional<Sources>> o;
    return o;
}

bool isLinux() {
    return platform::places().profile == platform::Profile::Linux;
}

// The failure message keeps the first 200 characters of what the step said (characters, not bytes, so
// a message is never cut inside one).
std::string first200(const std::string& text) {
    std::size_t count = 0, i = 0;
    for (; i < text.size() && count < 200; ++count) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length. For example, "é" (0xC3 0xA9) counts as one
        // character and moves i by 2. A sequence cut short at the end can push i past the size,
        // which the min below absorbs.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return text.substr(0, std::min(i, text.size()));
}

} // namespace

namespace detail {

Sources sources() {
    // The Sources are copied under the lock, so one run of checks works from a single snapshot
    // even if a test swaps them meanwhile.
    return override().with([](const std::optional<Sources>& o) { return o.value_or(Sources{}); });
}

Json row(const std::string& id, const std::string& name, const Reading& reading) {
    Json r = {{"id", id}, {"name", name}, {"ok", reading.ok}, {"detail", reading.detail}, {"unknown", false}};
    // Only failing rows offer a fix, and only when oneClick yields a command for this machine.
    if (!reading.ok && oneClick(id))
        r["fix"] = true;
    return r;
}

std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r'))
        t.remove_suffix(1);
    return t;
}

Reading definitionsReading(const std::string& path, const std::string& version,
                           std::string_view staleAdvice) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // The time is built from st_mtim's seconds plus nanoseconds. A failed stat skips this and
        // falls through to the stale reading.
        auto modified = clock::WallTime(std::chrono::duration_cast<clock::WallTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // definitionsFresh is 5,184,000 s, which is 60 days. A file exactly that old is already
        // stale.
        if (clock::now() - modified < definitionsFresh)
            return {true, "Up to date (version " + version + ", " + text::dateText(modified) + ")."};
    }
    return {false, "Definitions are more than two months old (version " + version + "). " +
                       std::string(staleAdvice)};
}

std::string fixLabel(std::string_view id) {
    // Any id other than "fw" gets the updates label.
    return id == "fw" ? "the firewall" : "automatic security updates";
}

} // namespace detail

void setSourcesForTesting(std::optional<Sources> sources) {
    override().with([&](std::optional<Sources>& o) { o = std::move(sources); });
}

Json checks() {
    auto s = detail::sources();
    // The profile is looked up on every call, not cached.
    return isLinux() ? detail::linuxChecks(s) : detail::macChecks(s);
}

Json macOSUpdates() {
    auto s = detail::sources();
    return isLinux() ? detail::linuxUpdates(s) : detail::macUpdates(s);
}

std::optional<std::string> oneClick(std::string_view id) {
    return isLinux() ? detail::linuxOneClick(detail::sources(), id) : detail::macOneClick(id);
}

FixResult fixSetting(const std::string& id) {
    auto command = oneClick(id);
    // With no one-click command, nothing is prompted or run.
    if (!command)
        return {false, std::string(cannotChangeMessage)};
    std::string label = detail::fixLabel(id);
    auto outcome = Admin::onMain(*command, "Larkspin wants to turn on " + label + ".");
    // A cancellation is checked first, so a dismissed prompt never reads as a failure.
    if (outcome.cancelled)
        return {false, std::string(cancelledMessage)};
    if (outcome.ok)
        return {true, "Turned on " + label + "."};
    std::string system = isLinux() ? "The system" : "macOS";
    // The system's message is cut to 200 characters.
    return {false, system + " didn't allow the change: " + first200(outcome.output)};
}

} // namespace larkspin::Protect
