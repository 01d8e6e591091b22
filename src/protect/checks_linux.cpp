// The security checks as a Linux machine answers them: the same eight questions, each read from what
// decides it here (docs/platform.md has the table). A reader that cannot get its answer (a tool missing
// or refusing, a file unreadable) reports the unsafe state, except the two sharing checks, which report
// "off" unless a service or process shows the sharing is on.
#include "base/paths.hpp"
#include "platform/mac_bundles.hpp"
#include "platform/services.hpp"
#include "protect/checks_internal.hpp"
#include "scan/guard.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <unistd.h>

namespace larkspin::Protect::detail {

namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr std::size_t maxSmallFile = 1 << 20;

std::string under(const Sources& s, std::string_view path) {
    if (s.sysRoot.empty() || s.sysRoot == "/")
        return std::string(path);
    return s.sysRoot + std::string(path);
}

std::optional<std::string> readFile(const std::string& path) {
    return platform::mac_bundles::readSmallFile(path, maxSmallFile);
}

bool executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

Json withPanel(Json r, std::string_view panel, std::string_view pane) {
    r["panel"] = panel;
    r["pane"] = pane;
    return r;
}

// ---- disk encryption: is the home folder's file system on a dm-crypt device? ----

// The block device a file system is mounted from, by the longest mount point that holds path.
std::optional<std::string> mountSourceOf(const Sources& s, const std::string& path) {
    auto info = readFile(under(s, "/proc/self/mountinfo"));
    if (!info)
        return std::nullopt;
    std::string best, source;
    for (auto line : lines(*info)) {
        // id parent major:minor root mountpoint options [optional…] - fstype source superoptions
        std::istringstream in{std::string(line)};
        std::string id, parent, devno, root, point;
        if (!(in >> id >> parent >> devno >> root >> point))
            continue;
        std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        std::istringstream tail{std::string(line.substr(dash + 3))};
        std::string type, src;
        if (!(tail >> type >> src))
            continue;
        // Mount points escape spaces and a few other bytes as octal.
        std::string unescaped;
        for (std::size_t i = 0; i < point.size(); ++i) {
            auto octal = [&](std::size_t k) { return point[k] >= '0' && point[k] <= '7'; };
            if (point[i] == '\\' && i + 3 < point.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                unescaped.push_back(static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 +
                                                      (point[i + 3] - '0')));
                i += 3;
            } else {
                unescaped.push_back(point[i]);
            }
        }
        if (paths::isInside(path, unescaped) && unescaped.size() >= best.size()) {
            best = unescaped;
            source = src;
        }
    }
    if (best.empty())
        return std::nullopt;
    return source;
}

// True when the block device (its name under /sys/class/block) is a dm-crypt mapping or sits on one, as
// LVM on LUKS does.
bool onCrypt(const Sources& s, const std::string& name, int depth = 0) {
    if (depth > 16 || name.empty() || name.find('/') != std::string::npos)
        return false;
    std::string base = under(s, "/sys/class/block/" + name);
    if (auto uuid = readFile(base + "/dm/uuid"); uuid && uuid->rfind("CRYPT-", 0) == 0)
        return true;
    std::error_code error;
    for (fs::directory_iterator it(base + "/slaves", error), end; !error && it != end; it.increment(error))
        if (onCrypt(s, it->path().filename().string(), depth + 1))
            return true;
    return false;
}

// The home folder's file system is mounted from a device node; its name (after following links such as
// /dev/mapper/NAME -> ../dm-0) is what sysfs knows it by.
bool homeEncrypted(const Sources& s, const std::string& home) {
    auto source = mountSourceOf(s, home);
    if (!source || source->rfind("/dev/", 0) != 0)
        return false;
    std::error_code error;
    fs::path device = fs::canonical(under(s, *source), error);
    if (error)
        return false;
    return onCrypt(s, device.filename().string());
}

// ---- firewall ----

// The nftables ruleset (nft -j list ruleset) filters incoming traffic: a chain hooked on input whose
// policy drops, or a drop or reject rule in a table that has such a chain.
bool rulesetFilters(const std::string& jsonText) {
    auto parsed = json::parse(jsonText);
    if (!parsed || !parsed->contains("nftables") || !(*parsed)["nftables"].is_array())
        return false;
    std::set<std::string> inputTables;
    for (const auto& item : (*parsed)["nftables"]) {
        if (!item.is_object() || !item.contains("chain"))
            continue;
        const auto& chain = item["chain"];
        if (chain.value("hook", "") != "input")
            continue;
        if (chain.value("policy", "") == "drop")
            return true;
        inputTables.insert(chain.value("family", "") + " " + chain.value("table", ""));
    }
    // A verdict anywhere inside a rule's expressions.
    std::function<bool(const Json&)> refuses = [&](const Json& j) {
        if (j.is_object()) {
            if (j.contains("drop") || j.contains("reject"))
                return true;
            for (const auto& [key, value] : j.items())
                if (refuses(value))
                    return true;
        } else if (j.is_array()) {
            for (const auto& value : j)
                if (refuses(value))
                    return true;
        }
        return false;
    };
    for (const auto& item : (*parsed)["nftables"]) {
        if (!item.is_object() || !item.contains("rule"))
            continue;
        const auto& rule = item["rule"];
        if (inputTables.count(rule.value("family", "") + " " + rule.value("table", "")) &&
            refuses(rule.value("expr", Json::array())))
            return true;
    }
    return false;
}

bool unitActive(const Sources& s, const std::string& unit) {
    auto r = Guard::run(s.systemctl, {"is-active", "--quiet", unit}, seconds(10));
    return r.status == 0;
}

// ufw's own switch: ENABLED=yes in its configuration.
bool ufwEnabled(const Sources& s) {
    auto conf = readFile(under(s, "/etc/ufw/ufw.conf"));
    if (!conf)
        return false;
    for (auto line : lines(*conf)) {
        line = trim(line);
        if (line.rfind("ENABLED=", 0) == 0) {
            std::string_view v = trim(line.substr(8));
            if (!v.empty() && (v.front() == '"' || v.front() == '\''))
                v = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
            return v == "yes";
        }
    }
    return false;
}

bool firewallOn(const Sources& s) {
    // The kernel's ruleset is the truth, readable where this process may (as root).
    if (executable(s.nft)) {
        auto r = Guard::run(s.nft, {"-j", "list", "ruleset"}, seconds(20));
        if (r.status == 0)
            return rulesetFilters(r.output);
    }
    // Otherwise the firewall services that load one.
    if (executable(s.ufw) && ufwEnabled(s) && unitActive(s, "ufw.service"))
        return true;
    if (executable(s.firewalld) && unitActive(s, "firewalld.service"))
        return true;
    return false;
}

// ---- package signature checks (the analogue of checking apps before they open) ----

// apt refuses packages whose repository signature does not verify, unless a source is marked trusted or
// an option lets unsigned repositories through.
bool aptChecksSignatures(const Sources& s) {
    if (!executable(s.aptConfig))
        return false;
    auto dump = Guard::run(s.aptConfig, {"dump"}, seconds(20));
    if (dump.status != 0)
        return false;
    for (auto line : lines(dump.output)) {
        line = trim(line);
        for (std::string_view option :
             {"APT::Get::AllowUnauthenticated \"", "Acquire::AllowInsecureRepositories \"",
              "Acquire::AllowDowngradeToInsecureRepositories \""})
            if (line.rfind(option, 0) == 0) {
                std::string_view v = line.substr(option.size());
                if (v.rfind("true", 0) == 0 || v.rfind('1', 0) == 0 || v.rfind("yes", 0) == 0)
                    return false;
            }
    }
    auto trustedSource = [](const std::string& text, bool deb822) {
        for (auto line : lines(text)) {
            line = trim(line);
            if (line.empty() || line.front() == '#')
                continue;
            if (deb822) {
                if (line.rfind("Trusted:", 0) == 0 && contains(line, "yes"))
                    return true;
            } else if (contains(line, "trusted=yes")) {
                return true;
            }
        }
        return false;
    };
    if (auto main = readFile(under(s, "/etc/apt/sources.list")); main && trustedSource(*main, false))
        return false;
    std::error_code error;
    for (fs::directory_iterator it(under(s, "/etc/apt/sources.list.d"), error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        bool deb822 = name.size() > 8 && name.substr(name.size() - 8) == ".sources";
        bool list = name.size() > 5 && name.substr(name.size() - 5) == ".list";
        if (!deb822 && !list)
            continue;
        if (auto text = readFile(it->path().string()); text && trustedSource(*text, deb822))
            return false;
    }
    return true;
}

// ---- Secure Boot ----

// mokutil --sb-state says "SecureBoot enabled" (and is not on when it adds that the boot loader's
// validation is turned off, as then nothing after the firmware is checked); without mokutil, the
// firmware's SecureBoot variable (four bytes of attributes, then 1 for on).
bool secureBootOn(const Sources& s) {
    if (executable(s.mokutil)) {
        auto r = Guard::run(s.mokutil, {"--sb-state"}, seconds(20));
        bool enabled = false;
        for (auto line : lines(r.output)) {
            if (trim(line) == "SecureBoot enabled")
                enabled = true;
            if (contains(line, "validation is disabled"))
                return false;
        }
        return enabled;
    }
    auto var =
        readFile(under(s, "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
    return var && var->size() == 5 && (*var)[4] == 1;
}

// ---- automatic security updates ----

// apt's periodic value for key from apt-config dump (0 when absent).
long aptPeriodic(const std::string& dump, std::string_view key) {
    std::string head = "APT::Periodic::" + std::string(key) + " \"";
    long value = 0;
    for (auto line : lines(dump)) {
        line = trim(line);
        if (line.rfind(head, 0) == 0) {
            std::string v(line.substr(head.size()));
            try {
                value = std::stol(v);
            } catch (...) {
                value = 0;
            }
        }
    }
    return value;
}

bool unattendedOn(const Sources& s) {
    if (!executable(s.unattendedUpgrade) || !executable(s.aptConfig))
        return false;
    auto dump = Guard::run(s.aptConfig, {"dump"}, seconds(20));
    if (dump.status != 0)
        return false;
    return aptPeriodic(dump.output, "Update-Package-Lists") > 0 &&
           aptPeriodic(dump.output, "Unattended-Upgrade") > 0;
}

// ---- malware definitions: ClamAV's daily database ----

std::optional<Json> clamavRow(const Sources& s) {
    for (const char* name : {"daily.cld", "daily.cvd"}) {
        std::string path = under(s, s.clamavDb) + "/" + name;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        // The header is 512 bytes of text: "ClamAV-VDB:build time:version:signatures:…".
        std::string header(512, '\0');
        in.read(header.data(), 512);
        header.resize(static_cast<std::size_t>(in.gcount()));
        std::string version = "?";
        if (header.rfind("ClamAV-VDB:", 0) == 0) {
            std::vector<std::string> fields;
            std::stringstream ss(header);
            for (std::string f; std::getline(ss, f, ':');)
                fields.push_back(f);
            if (fields.size() > 2 && paths::isPlainText(fields[2], 20))
                version = fields[2];
        }
        return row("xp", "ClamAV malware definitions",
                   definitionsReading(path, version, "Check that freshclam runs."));
    }
    return std::nullopt;
}

// ---- sharing: remote login and remote desktop ----

// The names of running processes (their executables' base names), read from /proc.
std::set<std::string> processNames(const Sources& s) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(under(s, "/proc"), error), end; !error && it != end; it.increment(error)) {
        std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::string first;
        if (!std::getline(in, first, '\0') || first.empty())
            continue;
        first =
            first.substr(0, first.find(' ')); // a program that rewrote its title ("sshd: /usr/sbin/sshd …")
        if (!first.empty() && first.back() == ':')
            first.pop_back();
        names.insert(first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1));
    }
    return names;
}

bool anyUnitActive(const Sources& s, std::initializer_list<const char*> units) {
    for (const char* unit : units)
        if (unitActive(s, unit))
            return true;
    return false;
}

bool remoteLoginOn(const Sources& s, const std::set<std::string>& running) {
    return anyUnitActive(s, {"ssh.service", "sshd.service", "ssh.socket"}) || running.count("sshd");
}

bool screenSharingOn(const Sources& s, const std::set<std::string>& running) {
    if (anyUnitActive(s, {"xrdp.service", "x11vnc.service", "gnome-remote-desktop.service"}))
        return true;
    for (const char* name : {"xrdp", "x11vnc", "Xvnc", "Xtigervnc", "vncserver", "wayvnc", "krfb",
                             "gnome-remote-desktop-daemon"})
        if (running.count(name))
            return true;
    return false;
}

} // namespace

// ---- the rows ----

std::optional<std::string> linuxOneClick(const Sources& s, std::string_view id) {
    if (id == "fw") {
        if (executable(s.ufw))
            return s.ufw + " --force enable";
        if (executable(s.firewalld))
            return s.systemctl + " enable --now firewalld.service";
        return std::nullopt;
    }
    if (id == "au" && executable(s.unattendedUpgrade)) {
        // A file of our own, read after the distribution's 20auto-upgrades, so nothing of the user's is
        // overwritten and ours decides.
        return "printf '%s\\n' 'APT::Periodic::Update-Package-Lists \"1\";' "
               "'APT::Periodic::Unattended-Upgrade \"1\";' > " +
               paths::shQuote(under(s, "/etc/apt/apt.conf.d/99larkspin-auto-upgrades"));
    }
    return std::nullopt;
}

Json linuxChecks(const Sources& s) {
    Json rows = Json::array();
    rows.push_back(row("fv", "Disk encryption",
                       pick(homeEncrypted(s, platform::places().home),
                            "On. If your computer is lost, your files stay private.",
                            "Off. Anyone with your computer could read the disk.")));
    rows.push_back(
        row("fw", "Firewall",
            pick(firewallOn(s), "On. Unwanted incoming connections are blocked.",
                 "Off. It blocks unwanted incoming connections, which matters most on public Wi-Fi.")));
    rows.push_back(row("gk", "Package signature checks",
                       pick(aptChecksSignatures(s),
                            "On. Software installs only from sources whose signatures check out.",
                            "Off. Software can install from sources whose signatures are not checked.")));
    rows.push_back(row("sip", "Secure Boot",
                       pick(secureBootOn(s), "On. Only signed start-up software runs.",
                            "Off. The start-up software is not checked. It can only be turned on in the "
                            "firmware settings.")));
    rows.push_back(row("au", "Automatic security updates",
                       pick(unattendedOn(s), "On. Security updates install by themselves.",
                            "Off. Security fixes wait until you install them by hand.")));
    if (auto xp = clamavRow(s))
        rows.push_back(std::move(*xp));
    auto running = processNames(s);
    rows.push_back(withPanel(row("ssh", "Remote Login (SSH)",
                                 pick(!remoteLoginOn(s, running), "Off.",
                                      "On. Others on your network can try to log in to this computer.")),
                             "sharing", "Settings › Sharing"));
    rows.push_back(withPanel(
        row("vnc", "Screen Sharing",
            pick(!screenSharingOn(s, running), "Off.", "On. Others can ask to see and control your screen.")),
        "sharing", "Settings › Sharing"));
    return rows;
}

// apt's upgradable list: "name/suite1,suite2 version arch [upgradable from: old]". A suite ending in
// "-security" makes it a security update.
Json linuxUpdates(const Sources& s) {
    Json rows = Json::array();
    if (!executable(s.apt))
        return rows;
    auto r = Guard::run(s.apt, {"list", "--upgradable"}, seconds(90));
    if (r.status != 0)
        return rows;
    for (auto line : lines(r.output)) {
        line = trim(line);
        std::size_t slash = line.find('/');
        std::size_t space = line.find(' ');
        if (slash == std::string_view::npos || space == std::string_view::npos || slash > space)
            continue;
        if (!contains(line, "[upgradable from:"))
            continue;
        std::string name(line.substr(0, slash));
        std::string_view suites = line.substr(slash + 1, space - slash - 1);
        std::string_view rest = line.substr(space + 1);
        std::string version(rest.substr(0, rest.find(' ')));
        bool security = false;
        for (std::size_t at = 0; at <= suites.size();) {
            std::size_t comma = suites.find(',', at);
            std::string_view suite =
                suites.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
            if (suite.size() >= 9 && suite.substr(suite.size() - 9) == "-security")
                security = true;
            if (comma == std::string_view::npos)
                break;
            at = comma + 1;
        }
        std::string title = name;
        title.append(" ").append(version);
        rows.push_back({{"id", paths::id("u", name)},
                        {"name", title},
                        {"detail", security ? "Security update. Install it soon." : "Optional update"},
                        {"sev", security ? "high" : "med"},
                        {"how", "Software Updates"}});
    }
    return rows;
}

} // namespace larkspin::Protect::detail
