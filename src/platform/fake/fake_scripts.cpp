/*
 * A scripted scripting host that first logs every request as text in State and then lets the
 * chosen Finder answer decide what happens. With Ok, trashing and emptying act on the real folders
 * from platform::places() with this process's rights. Cancel and Fail return their canned outcomes
 * before touching anything. Notify, reminder and login-item removal only log and succeed, and
 * loginItems always returns an empty array.
 */
#include "platform/fake/fake_scripts.hpp"

#include "platform/trash.hpp"

#include <filesystem>

namespace larkspin::platform::fake {

namespace {

// Fail breaks out of the switch, so the failure return at the end also answers any value outside
// the enum.
ScriptHost::Outcome outcomeOf(FakeScripts::Finder finder) {
    switch (finder) {
    case FakeScripts::Finder::Ok: return {ScriptHost::Outcome::Kind::Ok, {}};
    case FakeScripts::Finder::Cancel: return {ScriptHost::Outcome::Kind::Cancelled, "User canceled."};
    case FakeScripts::Finder::Fail: break;
    }
    return {ScriptHost::Outcome::Kind::Failed, std::string(FakeScripts::failMessage)};
}

// Removes every entry of a folder without following links; what cannot be removed stays.
void emptyFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    // increment(error) ends the loop on the first iteration error instead of throwing, and each
    // remove_all error is ignored so that one stuck entry does not stop the rest.
    for (; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

} // namespace

FakeScripts::FakeScripts(Finder finder) : state_(State{finder, {}}) {}

FakeScripts::Finder FakeScripts::record(std::vector<std::string> what) {
    return state_.with([&](State& s) {
        for (auto& w : what) s.requests.push_back(std::move(w));
        return s.finder;
    });
}

ScriptHost::Outcome FakeScripts::finderTrash(const std::vector<std::string>& paths) {
    std::vector<std::string> what;
    what.reserve(paths.size());
    for (const auto& path : paths) what.push_back("trash:" + path);
    // The request is logged before the answer is checked, so cancelled and failed calls still show
    // up in requests().
    Finder finder = record(std::move(what));
    if (finder != Finder::Ok) return outcomeOf(finder);
    // Finder stops at the first item it cannot move and reports it.
    for (const auto& path : paths) {
        auto moved = moveToTrash(platform::places(), path);
        if (!moved) return {Outcome::Kind::Failed, moved.message()};
    }
    return outcomeOf(finder);
}

ScriptHost::Outcome FakeScripts::finderEmptyTrash() {
    Finder finder = record({"empty"});
    if (finder != Finder::Ok) return outcomeOf(finder);
    const Places& places = platform::places();
    emptyFolder(places.trashDir);
    // The info folder is skipped when places leaves trashInfoDir empty.
    if (!places.trashInfoDir.empty()) emptyFolder(places.trashInfoDir);
    return outcomeOf(finder);
}

ScriptHost::Outcome FakeScripts::notify(const std::string& title, const std::string&) {
    record({"notify:" + title});
    return {Outcome::Kind::Ok, {}};
}

ScriptHost::Outcome FakeScripts::addReminder(const std::string& list, const std::string& title,
                                             const std::string&) {
    record({"reminder:" + list + ":" + title});
    return {Outcome::Kind::Ok, {}};
}

Json FakeScripts::loginItems() { return Json::array(); }

ScriptHost::Outcome FakeScripts::removeLoginItem(const std::string& name) {
    record({"loginOff:" + name});
    return {Outcome::Kind::Ok, {}};
}

void FakeScripts::setFinder(Finder finder) {
    state_.with([&](State& s) { s.finder = finder; });
}

std::vector<std::string> FakeScripts::requests() const {
    return state_.with([](const State& s) { return s.requests; });
}

} // namespace larkspin::platform::fake
