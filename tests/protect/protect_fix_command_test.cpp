// protectFix through the bridge: its approval, the ids it refuses before any prompt, and the privileged
// step reached from the work queue on the main thread.
#include "app/app_world.hpp"
#include "platform/fake/fake_admin.hpp"

namespace larkspin {
namespace {

class ProtectFixCommand : public testing::BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        admin = std::make_shared<platform::fake::FakeAdmin>(platform::fake::FakeAdmin::Mode::Cancel);
        platform::Platform p = platform::current();
        p.services.admin = admin;
        platform::install(p);
    }
    std::shared_ptr<platform::fake::FakeAdmin> admin;
};

TEST_F(ProtectFixCommand, NeedsItsApprovalAndRefusesOtherIds) {
    auto unconfirmed = request(1, "protectFix", {{"id", "fw"}});
    ASSERT_NE(unconfirmed, nullptr);
    EXPECT_FALSE(unconfirmed->ok);
    EXPECT_EQ(unconfirmed->value, "Not confirmed. Nothing was changed.");
    // A token of another kind does not do.
    auto wrongKind = request(2, "protectFix", {{"id", "fw"}, {"token", approvedToken("changes")}});
    EXPECT_EQ(wrongKind->value, "Not confirmed. Nothing was changed.");

    long long id = 10;
    for (Json bad : {Json("fv"), Json("sip"), Json(""), Json(7), Json("fw ")}) {
        auto answer = request(id++, "protectFix", {{"id", bad}, {"token", approvedToken("fix")}});
        ASSERT_NE(answer, nullptr);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, "Not allowed") << bad;
    }
    EXPECT_TRUE(admin->requests().empty());
}

TEST_F(ProtectFixCommand, AnswersWithTheOutcomeOfThePrompt) {
    auto cancelled = request(1, "protectFix", {{"id", "au"}, {"token", approvedToken("fix")}});
    ASSERT_NE(cancelled, nullptr);
    EXPECT_FALSE(cancelled->ok);
    EXPECT_EQ(cancelled->value, "Cancelled. Nothing was changed.");
    ASSERT_EQ(admin->requests().size(), 1U);
    EXPECT_EQ(admin->requests()[0].prompt, "Larkspin wants to turn on automatic security updates.");

    admin->setMode(platform::fake::FakeAdmin::Mode::Fail);
    auto failed = request(2, "protectFix", {{"id", "fw"}, {"token", approvedToken("fix")}});
    EXPECT_EQ(failed->value, "macOS didn't allow the change: The administrator step failed.");

    // Approved: the fake runs the line with /bin/sh; this machine has no socketfilterfw, so the shell's
    // complaint is the failure's text. Only the message form is checked here; the world runs the tool.
    admin->setMode(platform::fake::FakeAdmin::Mode::Approve);
    auto ran = request(3, "protectFix", {{"id", "fw"}, {"token", approvedToken("fix")}});
    EXPECT_FALSE(ran->ok);
    EXPECT_EQ(ran->value.get<std::string>().rfind("macOS didn't allow the change: ", 0), 0U) << ran->value;
    EXPECT_TRUE(recorder.allOnMain);
}

} // namespace
} // namespace larkspin
