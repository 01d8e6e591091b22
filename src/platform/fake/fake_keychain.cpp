/*
 * Keeps keychain items in memory under a lock, keyed by service and account. When a file is given,
 * the items are loaded once from its JSON object and the file is rewritten whole after each
 * change. gate applies the refusing and locked flags before any item is touched. add, update and
 * remove undo their in-memory change when the file cannot be written, so memory never holds a
 * change the file lacks.
 */
#include "platform/fake/fake_keychain.hpp"

#include "base/json.hpp"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace larkspin::platform::fake {

namespace {
// The two parts are joined with a newline: service "svc" and account "acct" give the key
// "svc\nacct".
std::string keyOf(const std::string& service, const std::string& account) { return service + "\n" + account; }
} // namespace

FakeKeychain::FakeKeychain(std::optional<std::string> file) : file_(std::move(file)) {
    if (!file_) return;
    std::ifstream in(*file_);
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = json::parse(buf.str());
    // A missing or unreadable file, text that is not JSON, or a non-object leaves the keychain
    // empty.
    if (!parsed || !parsed->is_object()) return;
    state_.with([&](State& s) {
        for (auto& [k, v] : parsed->items())
            if (v.is_string()) s.items[k] = v.get<std::string>();
    });
}

bool FakeKeychain::save(const State& s) const {
    if (!file_) return true;
    Json out = Json::object();
    for (const auto& [k, v] : s.items) out[k] = v;
    // Writing to a sibling .tmp file and renaming it over the target replaces the file whole, so a
    // failed write leaves the old file in place.
    std::string tmp = *file_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = out.dump();
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fsync and close run even after a failed write, so the descriptor is always closed; ok only
    // accumulates.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), file_->c_str()) == 0;
    // On any failure the temporary file is removed.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

std::optional<KeychainStore::Status> FakeKeychain::gate(State& s, bool allowPrompt) {
    // Refusing wins over locked. A locked keychain that may prompt counts one prompt and lets the
    // call through.
    if (s.refusing) return Status::Refused;
    if (s.locked) {
        if (!allowPrompt) return Status::Refused;
        ++s.prompts; // a real keychain would ask to unlock here; the fake counts it and goes on
    }
    return std::nullopt;
}

KeychainStore::Read FakeKeychain::read(const std::string& service, const std::string& account, bool allowPrompt) {
    return state_.with([&](State& s) -> Read {
        if (auto refused = gate(s, allowPrompt)) return {*refused, {}};
        auto it = s.items.find(keyOf(service, account));
        if (it == s.items.end()) return {Status::NotFound, {}};
        return {Status::Ok, it->second};
    });
}

KeychainStore::Status FakeKeychain::add(const std::string& service, const std::string& account, const std::string&,
                                        const std::string&, const std::string& data, bool allowPrompt) {
    return state_.with([&](State& s) {
        if (auto refused = gate(s, allowPrompt)) return *refused;
        auto [it, inserted] = s.items.emplace(keyOf(service, account), data);
        // emplace never overwrites, so an existing key is left unchanged.
        if (!inserted) return Status::Refused; // a duplicate item is an error, as in a real keychain
        // An item that could not be stored is not there, as with a real keychain whose write failed.
        if (!save(s)) {
            s.items.erase(it);
            return Status::Refused;
        }
        return Status::Ok;
    });
}

KeychainStore::Status FakeKeychain::update(const std::string& service, const std::string& account,
                                           const std::string& data, bool allowPrompt) {
    return state_.with([&](State& s) {
        if (auto refused = gate(s, allowPrompt)) return *refused;
        auto it = s.items.find(keyOf(service, account));
        if (it == s.items.end()) return Status::NotFound;
        // The previous data is kept so it can be restored if saving fails.
        std::string before = std::exchange(it->second, data);
        if (!save(s)) {
            it->second = std::move(before);
            return Status::Refused;
        }
        return Status::Ok;
    });
}

KeychainStore::Status FakeKeychain::remove(const std::string& service, const std::string& account) {
    return state_.with([&](State& s) {
        // remove does not go through gate: only refusing blocks it, and a locked keychain still
        // removes without counting a prompt.
        if (s.refusing) return Status::Refused;
        auto it = s.items.find(keyOf(service, account));
        if (it == s.items.end()) return Status::NotFound;
        // extract keeps the node so it can be reinserted unchanged if saving fails.
        auto item = s.items.extract(it);
        if (!save(s)) {
            s.items.insert(std::move(item));
            return Status::Refused;
        }
        return Status::Ok;
    });
}

void FakeKeychain::setRefusing(bool refusing) {
    state_.with([&](State& s) { s.refusing = refusing; });
}
void FakeKeychain::setLocked(bool locked) {
    state_.with([&](State& s) { s.locked = locked; });
}
int FakeKeychain::promptsShown() const {
    return state_.with([](const State& s) { return s.prompts; });
}

} // namespace larkspin::platform::fake
