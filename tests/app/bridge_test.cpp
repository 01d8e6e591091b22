/*
 * Exercises the bridge between the host and the commands. It covers how an incoming envelope is
 * checked and read, the order of the gates before a handler runs, and that each request is
 * answered exactly once on the main thread. It also covers how events are named and throttled, the
 * exact script text handed to a web view, the argument and display helpers, and the depth and
 * length limits on raw request text. Most cases go through BridgeTest: they send a request and
 * turn the test main loop until the recorder holds its reply.
 */
#include "app_world.hpp"
#include "base/clock.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

using namespace larkspin;
using larkspin::testing::BridgeTest;
using larkspin::testing::Recorder;

namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

// ---- envelope ----

TEST(BridgeEnvelope, FormChecks) {
    struct Case {
        const char* what;
        Json body;
        bool accepted;
    };
    // The command limit is 39 characters counted as code points, not bytes; an empty command
    // passes this form check, and invalid UTF-8 fails it.
    const Case cases[] = {
        {"39-character command", {{"id", 1}, {"cmd", repeat("a", 39)}}, true},
        {"40-character command", {{"id", 1}, {"cmd", repeat("a", 40)}}, false},
        // Characters, not bytes: 39 two-byte letters pass, 40 do not.
        {"39 accented letters", {{"id", 1}, {"cmd", repeat("\u00E9", 39)}}, true},
        {"40 accented letters", {{"id", 1}, {"cmd", repeat("\u00E9", 40)}}, false},
        {"empty command", {{"id", 1}, {"cmd", ""}}, true},
        {"id as text", {{"id", "1"}, {"cmd", "hello"}}, false},
        {"id as boolean", {{"id", true}, {"cmd", "hello"}}, false},
        {"id missing", {{"cmd", "hello"}}, false},
        {"command not text", {{"id", 1}, {"cmd", 5}}, false},
        {"command missing", {{"id", 1}}, false},
        {"command not valid UTF-8", {{"id", 1}, {"cmd", std::string("a\xFF")}}, false},
        {"body an array", Json::array({1, "hello"}), false},
        {"body a string", Json("hello"), false},
        {"body null", Json(nullptr), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bridge::envelope(c.body).has_value(), c.accepted) << c.what;
}

TEST(BridgeEnvelope, IdIsCutToAnIntegerAndArgsDefaultToAnEmptyDictionary) {
    struct Case {
        Json body;
        long long id;
        Json args;
    };
    // A numeric id is truncated toward zero (7.9 gives 7, -3.5 gives -3), and one past the range,
    // such as 1e300, clamps to the largest long long. Args of any type other than an object are
    // replaced by an empty object.
    const Case cases[] = {
        {{{"id", 7.9}, {"cmd", "x"}}, 7, Json::object()},
        {{{"id", -3.5}, {"cmd", "x"}}, -3, Json::object()},
        {{{"id", 1e300}, {"cmd", "x"}}, std::numeric_limits<long long>::max(), Json::object()},
        {{{"id", 4}, {"cmd", "x"}, {"args", Json::array({1, 2})}}, 4, Json::object()},
        {{{"id", 4}, {"cmd", "x"}, {"args", "text"}}, 4, Json::object()},
        {{{"id", 4}, {"cmd", "x"}, {"args", nullptr}}, 4, Json::object()},
        {{{"id", 4}, {"cmd", "x"}, {"args", {{"k", "v"}}}}, 4, Json{{"k", "v"}}},
    };
    for (const auto& c : cases) {
        auto e = Bridge::envelope(c.body);
        ASSERT_TRUE(e) << c.body.dump();
        EXPECT_EQ(e->id, c.id) << c.body.dump();
        EXPECT_EQ(e->args, c.args) << c.body.dump();
    }
}

TEST_F(BridgeTest, ThirtyNineCharacterCommandIsAnsweredFortyIsNot) {
    EXPECT_TRUE(bridge->intake({{"id", 1}, {"cmd", repeat("z", 39)}}, Bridge::SenderCheck::Passed));
    EXPECT_FALSE(bridge->intake({{"id", 2}, {"cmd", repeat("z", 40)}}, Bridge::SenderCheck::Passed));
    // Only the first intake is accepted. The loop runs until its reply arrives, then runPending
    // catches anything further, so a count of one shows the 40-character command got no answer at
    // all.
    loop->runUntil([&] { return !recorder.replies.empty(); });
    loop->runPending();
    ASSERT_EQ(recorder.replies.size(), 1u);
    EXPECT_EQ(recorder.replies[0].id, 1);
    EXPECT_EQ(recorder.replies[0].value, "Unknown command");
}

TEST_F(BridgeTest, MessageFromAnUncheckedSenderIsDropped) {
    // A failed sender check drops even a known command, with no reply of any kind.
    EXPECT_FALSE(bridge->intake({{"id", 1}, {"cmd", "finish"}}, Bridge::SenderCheck::Failed));
    loop->runPending();
    EXPECT_TRUE(recorder.replies.empty());
}

TEST_F(BridgeTest, ArgsThatAreNotADictionaryRunTheCommandWithNone) {
    // appearance with no mode fails on its own argument rule, which proves it ran with empty arguments.
    Json body = {{"id", 3}, {"cmd", "appearance"}, {"args", Json::array({"dark"})}};
    ASSERT_TRUE(bridge->intake(body, Bridge::SenderCheck::Passed));
    loop->runUntil([&] { return recorder.reply(3) != nullptr; });
    EXPECT_EQ(recorder.reply(3)->value, "Unknown appearance");
}

// ---- gates ----

TEST_F(BridgeTest, ApprovalGateRefusesBeforeTheCommandRuns) {
    // trash carries paths but no token, so the approval gate answers it. erase has its own refusal
    // wording, and a numeric token counts as no token.
    auto answer = request(1, "trash", {{"paths", Json::array({home + "/file"})}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "Not confirmed. Nothing was changed.");
    EXPECT_EQ(request(2, "erase")->value, "Not confirmed. Nothing was erased.");
    EXPECT_EQ(request(3, "putBack", {{"token", 12}})->value, "Not confirmed. Nothing was changed.");
}

TEST_F(BridgeTest, GatesRunInOrder) {
    std::vector<std::string> ran;
    // The real trash and putBack handlers are replaced by recorders, so the list ran shows which
    // handlers were actually reached past the gates.
    for (const char* cmd : {"trash", "putBack"})
        bridge->serve(cmd, [&ran, cmd](Bridge&, const Json&, const Reply& done) {
            ran.emplace_back(cmd);
            done.ok("ran");
        });
    std::string token = approvedToken("changes");
    // An approved confirm yields a 48-character token; checking the length also stops here when
    // the confirm failed and answered an empty token.
    ASSERT_EQ(token.size(), 48u);
    // A valid token passes the approval gate and the command runs.
    EXPECT_EQ(request(1, "trash", {{"token", token}})->value, "ran");
    // The same token does not cover a command of another kind: its handler never runs.
    EXPECT_EQ(request(2, "putBack", {{"token", token}})->value, "Not confirmed. Nothing was changed.");
    EXPECT_EQ(ran, std::vector<std::string>{"trash"});
    // A name no handler serves.
    EXPECT_EQ(request(4, "nosuchcommand", {{"token", token}})->value, "Unknown command");
    // Erased data comes first of all, even for a command with a valid token and for hello.
    lifecycle::markDataErased();
    // Ids continue from 11 so they stay apart from the requests already answered above.
    long long id = 10;
    for (const char* cmd : {"trash", "hello", "finish", "nosuchcommand"}) {
        auto answer = request(++id, cmd, {{"token", token}});
        ASSERT_TRUE(answer) << cmd;
        EXPECT_FALSE(answer->ok) << cmd;
        EXPECT_EQ(answer->value, "Larkspin\u2019s data was erased. Larkspin is quitting.") << cmd;
    }
    EXPECT_EQ(ran, std::vector<std::string>{"trash"});
}

TEST_F(BridgeTest, AHandlerThatThrowsIsAnsweredWithASentence) {
    // The handler throws before answering; the bridge catches the exception and replies with its
    // fixed unexpectedMessage rather than the exception's text.
    bridge->serve("explode", [](Bridge&, const Json&, const Reply&) { throw std::runtime_error("boom"); });
    auto answer = request(1, "explode");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, std::string(Bridge::unexpectedMessage));
}

TEST_F(BridgeTest, RepliesAndEventsArriveOnTheMainThread) {
    // hello runs on the work queue and comes back through the main loop.
    auto answer = request(5, "hello");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    // emit is called from a second thread, yet the event must still reach the recorder through the
    // main loop, which allOnMain checks for every reply and event.
    std::thread other([&] { bridge->emit("notice", {{"text", "hi"}}); });
    other.join();
    loop->runUntil([&] { return !recorder.events.empty(); });
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].first, "notice");
    EXPECT_TRUE(recorder.allOnMain);
}

TEST_F(BridgeTest, AScriptSinkGetsFinishedScriptsOnTheMainThread) {
    // The window's sink: replies and events arrive as the script text the web view evaluates.
    std::vector<std::string> scripts;
    bool onMain = true;
    BridgeSink sink;
    sink.script = [&](const std::string& text) {
        onMain = onMain && MainThread::isMain();
        scripts.push_back(text);
    };
    // This bridge has only a script sink, so replies and events arrive as finished script text;
    // the recorder's sink is never involved, as the last check confirms.
    Bridge windowBridge(std::move(sink), options());
    ASSERT_TRUE(windowBridge.intake({{"id", 41}, {"cmd", "noSuchCommand"}}, Bridge::SenderCheck::Passed));
    std::thread other([&] { windowBridge.emit("notice", {{"text", "hi"}}); });
    other.join();
    loop->runUntil([&] { return scripts.size() == 2; });
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_TRUE(onMain);
    // The reply and the event may arrive in either order, so they are sorted before comparing; the
    // event script sorts first because window.__nativeEvent comes before window.__nativeReply.
    std::sort(scripts.begin(), scripts.end());
    EXPECT_EQ(scripts[0], Bridge::eventScript("notice", {{"text", "hi"}}));
    EXPECT_EQ(scripts[1], Bridge::replyScript(41, false, std::string(Bridge::unknownCommandMessage)));
    EXPECT_TRUE(recorder.replies.empty());
}

// ---- answered exactly once ----

TEST(Reply, AnswersOnceAndAnswersARequestThatWasDropped) {
    std::vector<std::pair<bool, Json>> got;
    {
        // Only the first call on a Reply reaches the callback; the later ok and fail calls are
        // ignored.
        Reply done([&](bool ok, Json v) { got.emplace_back(ok, std::move(v)); });
        done.ok(1);
        done.ok(2);
        done.fail("late");
        EXPECT_TRUE(done.answered());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, 1);

    got.clear();
    {
        // Several copies, all dropped unanswered: one failure, when the last one goes.
        Reply forgotten([&](bool ok, Json v) { got.emplace_back(ok, std::move(v)); });
        // The vector holds three copies besides forgotten itself, and all four go out of scope
        // unanswered at the closing brace.
        std::vector<Reply> copies(3, forgotten);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].first);
    EXPECT_EQ(got[0].second, std::string(Bridge::unexpectedMessage));
}

TEST_F(BridgeTest, WorkThatThrowsIsAnsweredWithASentence) {
    std::vector<std::pair<bool, Json>> got;
    // The callback copies ok and v into a posted job, so got is only touched on the test thread
    // while runUntil runs jobs.
    Reply done([&](bool ok, const Json& v) { MainThread::post([&got, ok, v] { got.emplace_back(ok, v); }); });
    // A throw on the Work queue becomes unexpectedMessage, while a BridgeError returned on the
    // Long queue passes its own text through. The two answers may come in either order, so the
    // checks below search got rather than index it.
    bridge->submit(Bridge::Queue::Work, done, []() -> Result<Json> { throw std::runtime_error("boom"); });
    bridge->submit(Bridge::Queue::Long, Reply([&](bool ok, const Json& v) {
                       MainThread::post([&got, ok, v] { got.emplace_back(ok, v); });
                   }),
                   []() -> Result<Json> { return BridgeError{"engine message"}; });
    loop->runUntil([&] { return got.size() == 2; });
    ASSERT_EQ(got.size(), 2u);
    for (const auto& [ok, value] : got)
        EXPECT_FALSE(ok);
    EXPECT_NE(std::find(got.begin(), got.end(),
                        std::pair<bool, Json>{false, std::string(Bridge::unexpectedMessage)}),
              got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::pair<bool, Json>{false, "engine message"}), got.end());
}

TEST_F(BridgeTest, NothingReachesTheHostOnceTheBridgeIsGone) {
    // The progress callback is taken while the bridge exists and called after it is gone; that
    // call must send nothing.
    auto progress = bridge->progressCallback();
    ASSERT_TRUE(bridge->intake({{"id", 1}, {"cmd", "hello"}}, Bridge::SenderCheck::Passed));
    bridge.reset(); // finishes the queued hello while tearing down
    progress(0.5, "/x");
    // Any jobs posted during teardown run now, and none of them may reach the recorder.
    loop->runPending();
    EXPECT_TRUE(recorder.replies.empty());
    EXPECT_TRUE(recorder.events.empty());
}

// ---- events ----

TEST_F(BridgeTest, EventNamesMustBeLowerCaseLetters) {
    // Only nonempty names made of ASCII lower-case letters pass; capitals, digits, hyphens and
    // accented letters are refused.
    const std::pair<const char*, bool> cases[] = {
        {"vulnprogress", true}, {"vulnProgress", false},  {"", false}, {"a1", false}, {"progress", true},
        {"up-date", false},     {"\u00E9t\u00E9", false}, {"x", true},
    };
    for (const auto& [name, sent] : cases)
        EXPECT_EQ(Bridge::isEventName(name), sent) << name;
    // emit drops a name that isEventName refuses, so only the second event is recorded.
    bridge->emit("vulnProgress", {{"p", 1}});
    bridge->emit("vulnprogress", {{"p", 2}});
    loop->runPending();
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].first, "vulnprogress");
    EXPECT_EQ(recorder.events[0].second, (Json{{"p", 2}}));
}

TEST_F(BridgeTest, ProgressIsThrottledToOneEventPerEightyMilliseconds) {
    struct Case {
        int gapMs;
        std::size_t events;
    };
    // Two progress calls are made gapMs apart. At 79 ms the second is dropped, while at exactly 80
    // ms it is sent, so the limit counts the 80th millisecond as enough.
    const Case cases[] = {{50, 1}, {79, 1}, {80, 2}, {100, 2}};
    for (const auto& c : cases) {
        // A fresh bridge each time: the throttle starts in the distant past.
        Recorder r;
        // The bridge's time moves only through advance, so the gap between the two calls is exact
        // and needs no sleep.
        clock::Manual manual;
        {
            Bridge b(r.sink(), options());
            b.progress(0.1, "/a");
            manual.advance(std::chrono::milliseconds(c.gapMs));
            b.progress(0.2, "/b");
            // Posted events are run while the bridge still exists, since nothing reaches the host
            // once it is destroyed.
            loop->runPending();
        }
        EXPECT_EQ(r.events.size(), c.events) << c.gapMs << " ms apart";
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events[0].first, "progress");
        EXPECT_EQ(r.events[0].second, (Json{{"fraction", 0.1}, {"path", "/a"}}));
    }
}

// ---- script texts ----

TEST(BridgeScripts, ReplyAndEventTexts) {
    // The value is wrapped in an object and read back with .v, so any JSON value, a bare string
    // included, becomes one JavaScript expression.
    EXPECT_EQ(Bridge::replyScript(12, true, Json{{"a", 1}}),
              R"(window.__nativeReply(12, true, ({"v":{"a":1}}).v))");
    EXPECT_EQ(Bridge::replyScript(3, false, "Unknown command"),
              R"(window.__nativeReply(3, false, ({"v":"Unknown command"}).v))");
    // The event script first checks that window.__nativeEvent exists, so on a page that has not
    // defined it the script does nothing.
    EXPECT_EQ(
        Bridge::eventScript("progress", Json{{"fraction", 0.5}, {"path", "/p"}}),
        R"(window.__nativeEvent && window.__nativeEvent("progress", ({"v":{"fraction":0.5,"path":"/p"}}).v))");
}

TEST(BridgeScripts, LineAndParagraphSeparatorsAreEscaped) {
    // Other characters that share the separators' first byte (… € ‰) pass through unchanged.
    std::string text = "one\u2028two\u2029three \u2026\u20AC\u2030\u2028";
    std::string script = Bridge::replyScript(1, true, text);
    EXPECT_EQ(script,
              "window.__nativeReply(1, true, ({\"v\":\"one\\u2028two\\u2029three \u2026\u20AC\u2030\\u2028\"}).v)");
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
    // The escaped text still reads back as the same string.
    auto back = json::parse(Bridge::json(Json{{"v", text}}));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["v"], text);
}

TEST(BridgeScripts, ScriptsAreTheBytesOfDumpWithTheSeparatorsEscaped) {
    // The reply script's form is fixed by the page: the value as dump() writes it, with U+2028 and
    // U+2029 replaced by their escapes afterwards. The writer now does both in one pass; the bytes sent
    // must stay those.
    auto reference = [](const Json& value) {
        // The plain form: dump first, then replace each raw separator. The search resumes after
        // the inserted escape, so no text is scanned twice.
        std::string text = value.dump();
        const std::pair<std::string, std::string> separators[] = {{"\xE2\x80\xA8", "\\u2028"},
                                                                  {"\xE2\x80\xA9", "\\u2029"}};
        for (const auto& [raw, escaped] : separators)
            for (auto at = text.find(raw); at != std::string::npos; at = text.find(raw, at + escaped.size()))
                text.replace(at, raw.size(), escaped);
        return text;
    };
    // A thousand rows mix non-ASCII text with fractional and whole numbers. Every seventh row (i %
    // 7 == 0) also gets a separator, quote, backslash and newline, giving the one-pass writer many
    // escaping cases in one value.
    Json rows = Json::array();
    for (int i = 0; i < 1000; ++i)
        rows.push_back(Json::array({"/home/user/f\u00f6lder-" + std::to_string(i) + (i % 7 ? "" : "\u2028\"\\\n"),
                                    static_cast<double>(i % 997) / 10.0 + 5.0, i % 3}));
    Json value = {{"rows", rows}, {"roots", {"/home/user", "/opt/\u2029"}}, {"scanned", 1234.5}};
    EXPECT_EQ(Bridge::replyScript(7, true, value),
              "window.__nativeReply(7, true, ({\"v\":" + reference(value) + "}).v)");
    EXPECT_EQ(Bridge::eventScript("section", value),
              "window.__nativeEvent && window.__nativeEvent(\"section\", ({\"v\":" + reference(value) + "}).v)");
}

TEST(BridgeScripts, UnwritableValuesTravelAsNull) {
    // Invalid UTF-8 (a lone 0xFF byte, or a 0xC3 lead byte with nothing after it), NaN and
    // infinity cannot be written as JSON. The whole value, nested or not, then becomes null.
    const Json cases[] = {
        Json(std::string("bad \xFF byte")),
        Json{{"nested", Json::array({std::string("\xC3"), 1})}},
        Json(std::numeric_limits<double>::quiet_NaN()),
        Json{{"inf", std::numeric_limits<double>::infinity()}},
    };
    for (const auto& value : cases) {
        EXPECT_EQ(Bridge::json(Json{{"v", value}}), R"({"v":null})");
        EXPECT_EQ(Bridge::valueText(value), "null");
        EXPECT_EQ(Bridge::replyScript(9, true, value), R"(window.__nativeReply(9, true, ({"v":null}).v))");
    }
    // A value that is not an object is written as {"v":null} as well.
    EXPECT_EQ(Bridge::json(Json::array({1})), R"({"v":null})");
}

// ---- shared helpers ----

TEST_F(BridgeTest, ArgumentReadersFallBackOnTheWrongType) {
    // Each reader returns a default when the key is missing or holds another type: an empty
    // string, false, 0, or an empty array or object. integer truncates 2.5 to 2.
    Json args = {{"s", "text"}, {"n", 2.5}, {"b", true}, {"a", Json::array({1})}, {"o", {{"k", 1}}}};
    EXPECT_EQ(Bridge::str(args, "s"), "text");
    EXPECT_EQ(Bridge::str(args, "n"), "");
    EXPECT_EQ(Bridge::str(args, "missing"), "");
    EXPECT_TRUE(Bridge::boolean(args, "b"));
    EXPECT_FALSE(Bridge::boolean(args, "s"));
    EXPECT_EQ(Bridge::number(args, "n"), 2.5);
    EXPECT_EQ(Bridge::number(args, "b"), 0);
    EXPECT_EQ(Bridge::integer(args, "n"), 2);
    EXPECT_EQ(Bridge::array(args, "o"), Json::array());
    EXPECT_EQ(Bridge::object(args, "a"), Json::object());
    EXPECT_EQ(Bridge::array(args, "a"), Json::array({1}));
}

TEST_F(BridgeTest, MacNameMustBePlainText) {
    // A name with a line break is refused, and so is one past 120 characters: 120 letters pass,
    // 121 give an empty name, as does an empty report.
    const std::pair<std::string, std::string> cases[] = {
        {"Studio", "Studio"},
        {"Ana\u2019s Laptop", "Ana\u2019s Laptop"},
        {"line\nbreak", ""},
        {"", ""},
        {repeat("n", 120), repeat("n", 120)},
        {repeat("n", 121), ""},
    };
    for (const auto& [name, shown] : cases) {
        workspace->setComputerName(name);
        EXPECT_EQ(Bridge::macName(), shown) << name;
    }
}

TEST_F(BridgeTest, AccentIsUpperCaseHexOrTheDefaultBlue) {
    // A # followed by six hex digits is upper-cased. Anything else falls back to #0A84FF: five
    // digits, a colour word, non-hex digits or no report at all.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"#ff5a00", "#FF5A00"}, {"#12AB9c", "#12AB9C"}, {std::nullopt, "#0A84FF"},
        {"#12345", "#0A84FF"},  {"red", "#0A84FF"},     {"#GG0000", "#0A84FF"},
    };
    for (const auto& [reported, shown] : cases) {
        workspace->setAccent(reported);
        EXPECT_EQ(Bridge::accentHex(), shown) << reported.value_or("(none)");
    }
}

TEST(BridgeHelpers, AutoSignatureFollowsTheScheduledTasks) {
    // The signature writes each task as id=when/how/charger. A display name or keys outside auto
    // leave it unchanged, and a missing or non-list auto gives an empty signature.
    Json daily = {
        {"auto", Json::array({{{"id", "dns"}, {"when", "daily"}, {"how", "run"}, {"charger", false}}})}};
    Json weekly = daily;
    weekly["auto"][0]["when"] = "weekly";
    Json charger = daily;
    charger["auto"][0]["charger"] = true;
    Json renamed = daily;
    renamed["auto"][0]["name"] = "Another display name";
    Json other = daily;
    other["theme"] = "dark";

    EXPECT_EQ(Bridge::autoSignature(daily), "dns=daily/run/false");
    EXPECT_NE(Bridge::autoSignature(daily), Bridge::autoSignature(weekly));
    EXPECT_NE(Bridge::autoSignature(daily), Bridge::autoSignature(charger));
    EXPECT_EQ(Bridge::autoSignature(daily), Bridge::autoSignature(renamed));
    EXPECT_EQ(Bridge::autoSignature(daily), Bridge::autoSignature(other));
    EXPECT_EQ(Bridge::autoSignature(Json::object()), "");
    EXPECT_EQ(Bridge::autoSignature(Json{{"auto", "not a list"}}), "");
    // A missing value is not the same as any value it could have.
    Json missing = {{"auto", Json::array({{{"id", "dns"}, {"how", "run"}, {"charger", false}}})}};
    EXPECT_NE(Bridge::autoSignature(daily), Bridge::autoSignature(missing));
}

TEST(BridgeHelpers, ApprovalSetHoldsTheThirteenChangingCommands) {
    // The thirteen names below need approval; the match is exact, so a capital letter or a
    // trailing space does not count.
    for (const char* cmd : {"trash", "organise", "undoOrganise", "quit", "loginOff", "task", "quarantine",
                            "restore", "putBack", "vulnInstall", "protectFix", "updateInstall", "erase"})
        EXPECT_TRUE(Bridge::needsApproval(cmd)) << cmd;
    for (const char* cmd : {"saveSettings", "hello", "confirm", "Trash", "trash "})
        EXPECT_FALSE(Bridge::needsApproval(cmd)) << cmd;
}

// ---- requests too deep or too long to read ----

namespace {

// Opens depth brackets and closes them, so nested(2) is [[]]; this reaches exact nesting depths
// cheaply.
std::string nested(int depth) { return repeat("[", depth) + repeat("]", depth); }

} // namespace

TEST_F(BridgeTest, RequestsOverTheLimitsAreAnsweredAsUnreadableFromTheirStart) {
    // A command of our own records that it ran; only requests within the limits may reach it.
    int ran = 0;
    bridge->serve("probe", [&ran](Bridge&, const Json&, const Reply& done) {
        ++ran;
        done.ok("ran");
    });
    // Wrapped in the request's frame, big makes a line longer than maxRequestBytes.
    const std::string big(Bridge::maxRequestBytes, 'x');
    struct Case {
        const char* what;
        std::string text;
        bool whole;
        std::optional<long long> answered; // the id answered as unreadable; nothing: no answer at all
    };
    // Text that is too deep or too long is still read from its start for a numeric id and a valid
    // command, so it can be answered as malformed. The fractional id 4.7 is cut to 4. When the id
    // is missing or text, or the command has 40 characters, nothing is answered.
    const Case cases[] = {
        {"args nested 20,000 deep", R"({"id":1,"cmd":"probe","args":)" + nested(20000) + "}", true, 1},
        {"args nested one past the limit", R"({"id":2,"cmd":"probe","args":{"a":)" + nested(511) + "}}", true, 2},
        {"deep args before the id", R"({"args":)" + nested(5000) + R"(,"cmd":"probe","id":3})", true, 3},
        {"deep and cut off", R"({"id":4.7,"cmd":"probe","args":)" + repeat("{\"a\":", 600), true, 4},
        {"one byte over the length limit", R"({"id":5,"cmd":"probe","args":{"t":")" + big + "\"}}", true, 5},
        {"the start of a longer line", R"({"id":6,"cmd":"probe","args":{"t":"xxxx)", false, 6},
        {"deep with a 40-character command", R"({"id":7,"cmd":")" + repeat("c", 40) + R"(","a":)" + nested(600) + "}",
         true, std::nullopt},
        {"deep with no id", R"({"cmd":"probe","args":)" + nested(600) + "}", true, std::nullopt},
        {"deep with the id as text", R"({"id":"8","cmd":"probe","args":)" + nested(600) + "}", true, std::nullopt},
        {"a deep array", nested(30000), true, std::nullopt},
        {"a long line of no JSON", std::string(Bridge::maxRequestBytes + 10, '{'), true, std::nullopt},
    };
    for (const auto& c : cases) {
        recorder.replies.clear();
        // whole says the text is a complete line; false marks only the start of a longer line,
        // which is still answered from what it holds.
        auto id = bridge->intakeText(c.text, Bridge::SenderCheck::Passed, c.whole);
        EXPECT_EQ(id, c.answered) << c.what;
        loop->runPending();
        if (c.answered) {
            ASSERT_EQ(recorder.replies.size(), 1u) << c.what;
            EXPECT_EQ(recorder.replies[0].id, *c.answered) << c.what;
            EXPECT_FALSE(recorder.replies[0].ok) << c.what;
            EXPECT_EQ(recorder.replies[0].value, Bridge::malformedMessage) << c.what;
        } else {
            EXPECT_TRUE(recorder.replies.empty()) << c.what;
        }
    }
    // In every case the probe handler never ran, because each was refused before dispatch.
    EXPECT_EQ(ran, 0);
}

TEST_F(BridgeTest, RequestsJustWithinTheLimitsRunAsUsual) {
    int ran = 0;
    bridge->serve("probe", [&ran](Bridge&, const Json&, const Reply& done) {
        ++ran;
        done.ok("ran");
    });
    // 512 levels counting the request itself and its args.
    std::string deepest = R"({"id":1,"cmd":"probe","args":{"a":)" + nested(510) + "}}";
    std::string frame = R"({"id":2,"cmd":"probe","args":{"t":""}})";
    std::string longest = R"({"id":2,"cmd":"probe","args":{"t":")" +
                          std::string(Bridge::maxRequestBytes - frame.size(), 'x') + "\"}}";
    ASSERT_EQ(longest.size(), Bridge::maxRequestBytes);
    EXPECT_EQ(bridge->intakeText(deepest, Bridge::SenderCheck::Passed), 1);
    EXPECT_EQ(bridge->intakeText(longest, Bridge::SenderCheck::Passed), 2);
    // Text that is not JSON within the limits is dropped, as intake drops it.
    EXPECT_EQ(bridge->intakeText(R"({"id":3,"cmd":"probe")", Bridge::SenderCheck::Passed), std::nullopt);
    // And nothing at all is answered for a sender that failed the host's checks.
    EXPECT_EQ(bridge->intakeText(R"({"id":4,"cmd":"probe","args":)" + nested(600) + "}", Bridge::SenderCheck::Failed),
              std::nullopt);
    // intakeUnreadable answers with malformedMessage only for a passed sender, cutting the id 6.5
    // to 6.
    EXPECT_FALSE(bridge->intakeUnreadable({{"id", 5}, {"cmd", "probe"}}, Bridge::SenderCheck::Failed));
    EXPECT_TRUE(bridge->intakeUnreadable({{"id", 6.5}, {"cmd", "probe"}}, Bridge::SenderCheck::Passed));
    // The replies expected are for ids 1, 2 and 6; runPending after runUntil catches any further
    // reply, which must not come.
    loop->runUntil([&] { return recorder.replies.size() >= 3; });
    loop->runPending();
    ASSERT_EQ(recorder.replies.size(), 3u);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(recorder.reply(1)->value, "ran");
    EXPECT_EQ(recorder.reply(2)->value, "ran");
    EXPECT_EQ(recorder.reply(6)->value, Bridge::malformedMessage);
}
