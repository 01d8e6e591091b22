// Fixtures for the channel's tests: a fresh home folder in a temporary directory with scripted fakes for
// every service the commands use, a main loop the test thread runs, and a recorder for what reaches the
// host. Nothing here touches the real home, keychain or desktop.
#pragma once

#include "app/bridge.hpp"
#include "app/confirm.hpp"
#include "store/registry.hpp"
#include "base/lifecycle.hpp"
#include "base/queue.hpp"
#include "platform/fake/fake_auth.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_power.hpp"
#include "platform/fake/fake_workspace.hpp"
#include "platform/services.hpp"
#include "store/integrity.hpp"
#include "store/vault.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace larkspin::testing {

// Jobs posted to the main thread wait until the test thread runs them in runUntil, so replies and events
// arrive on the thread that installed the loop, as they do in a host.
class TestMainLoop {
  public:
    TestMainLoop() {
        MainThread::install([this](Job job) {
            {
                std::lock_guard lock(mutex_);
                jobs_.push_back(std::move(job));
            }
            wake_.notify_one();
        });
    }
    ~TestMainLoop() {
        MainThread::install({});
        runPending();
    }
    TestMainLoop(const TestMainLoop&) = delete;
    TestMainLoop& operator=(const TestMainLoop&) = delete;

    // Runs posted jobs until done() holds; false when it still does not after the time limit.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait_until(lock, deadline, [this] { return !jobs_.empty(); }))
                    return done();
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
        return true;
    }

    // Runs whatever is already posted.
    void runPending() {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
};

// What the host received, with whether each arrived on the main thread.
struct Recorder {
    struct Answer {
        long long id;
        bool ok;
        Json value;
    };
    std::vector<Answer> replies;
    std::vector<std::pair<std::string, Json>> events;
    bool allOnMain = true;

    BridgeSink sink() {
        BridgeSink s;
        s.reply = [this](long long id, bool ok, const Json& value) {
            allOnMain = allOnMain && MainThread::isMain();
            replies.push_back({id, ok, value});
        };
        s.event = [this](const std::string& name, const Json& payload) {
            allOnMain = allOnMain && MainThread::isMain();
            events.emplace_back(name, payload);
        };
        return s;
    }

    const Answer* reply(long long id) const {
        for (const auto& r : replies)
            if (r.id == id)
                return &r;
        return nullptr;
    }
};

// A fresh home with fakes installed; each test gets its own approvals and registry.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspin-app-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        keychain = std::make_shared<platform::fake::FakeKeychain>();
        auth = std::make_shared<platform::fake::FakeAuth>();
        workspace = std::make_shared<platform::fake::FakeWorkspace>();
        power = std::make_shared<platform::fake::FakePower>();
        kernel = std::make_shared<platform::fake::FakeKernelFigures>();
        platform::Platform p;
        p.places = platform::placesFor(platform::Profile::Mac, home);
        p.services.keychain = keychain;
        p.services.ownerAuth = auth;
        p.services.workspace = workspace;
        p.services.power = power;
        p.services.kernel = kernel;
        platform::install(p);
        Integrity::resetForTesting();
        Vault::resetForTesting();
        lifecycle::resetForTesting();
    }

    void TearDown() override {
        lifecycle::resetForTesting();
        Integrity::resetForTesting();
        Vault::resetForTesting();
        std::error_code ignored;
        if (!home.empty())
            std::filesystem::remove_all(home, ignored);
    }

    BridgeOptions options() { return BridgeOptions{&confirm, &registry}; }

    std::string home;
    std::shared_ptr<platform::fake::FakeKeychain> keychain;
    std::shared_ptr<platform::fake::FakeAuth> auth;
    std::shared_ptr<platform::fake::FakeWorkspace> workspace;
    std::shared_ptr<platform::fake::FakePower> power;
    std::shared_ptr<platform::fake::FakeKernelFigures> kernel;
    Confirm confirm{Confirm::PromptThread::Inline};
    Registry registry;
};

// An app test with a bridge whose replies and events reach a recorder through the test's main loop.
class BridgeTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        loop = std::make_unique<TestMainLoop>();
        bridge = std::make_unique<Bridge>(recorder.sink(), options());
    }
    void TearDown() override {
        bridge.reset();
        loop.reset();
        AppTest::TearDown();
    }

    // Sends one envelope and runs the main loop until its reply arrives.
    const Recorder::Answer* request(long long id, const std::string& cmd, Json args = Json::object()) {
        Json body = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
        if (!bridge->intake(body, Bridge::SenderCheck::Passed))
            return nullptr;
        loop->runUntil([&] { return recorder.reply(id) != nullptr; });
        return recorder.reply(id);
    }

    // The token of a confirm that the fake owner approves.
    std::string approvedToken(const std::string& kind) {
        auto answer = request(confirmId++, "confirm", {{"kind", kind}, {"reason", "test"}});
        if (!answer || !answer->ok)
            return {};
        return answer->value.value("token", "");
    }

    Recorder recorder;
    long long confirmId = 1'000'000; // apart from the ids tests choose
    std::unique_ptr<TestMainLoop> loop;
    std::unique_ptr<Bridge> bridge;
};

} // namespace larkspin::testing
