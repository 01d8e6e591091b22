// The native end of the page's message channel: it takes requests, applies the gates every command
// passes, routes each command to its handler and work queue, and hands replies and events to the host on
// the main thread. Each request is answered exactly once.
#pragma once

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin {

class Confirm;
class Registry;
class Scanner;

// What the host does with replies and events. Both are called on the main thread only. The desktop host
// turns them into script text (Bridge::replyScript, Bridge::eventScript) for the web view; the harness
// writes them as JSON lines.
struct BridgeSink {
    // value is the reply's value, or the message string when ok is false.
    std::function<void(long long id, bool ok, const Json& value)> reply;
    std::function<void(const std::string& name, const Json& payload)> event;
    // When set, replies and events arrive as finished script text (Bridge::replyScript/eventScript),
    // written on the thread that produced them, and reply/event are not called.
    std::function<void(const std::string& script)> script;
};

// What the bridge works with; tests pass their own instances.
struct BridgeOptions {
    Confirm* confirm = nullptr;   // default: Confirm::shared()
    Registry* registry = nullptr; // default: Registry::shared()
};

// The answer to one request. Copies share one state: the first call answers and later calls are ignored.
// A request whose every copy is dropped unanswered is answered with a failure, so the page never waits
// forever for a request that some code path forgot.
class Reply {
  public:
    // deliver receives (ok, value) once, on the thread that answers.
    explicit Reply(std::function<void(bool ok, Json value)> deliver);

    void operator()(Result<Json> result) const;
    void ok(Json value) const;
    void fail(std::string message) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class Bridge {
  public:
    using Handler = std::function<void(Bridge&, const Json& args, const Reply& done)>;
    using Table = std::map<std::string, Handler, std::less<>>;

    // Where a command's work runs. Work, Scan and Long are serial: jobs on one queue run one after
    // another in arrival order. Utility runs short jobs side by side; Main is the main thread.
    enum class Queue { Work, Scan, Long, Utility, Main };

    // The result of the host's own checks of where a message came from (main frame, our own origin, the
    // page URL). Only the desktop host can make them; the harness's stdin is trusted as it is.
    enum class SenderCheck { Failed, Passed };

    struct Envelope {
        long long id = 0;
        std::string cmd;
        Json args = Json::object();
    };

    explicit Bridge(BridgeSink sink, BridgeOptions options = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Message intake, on the main thread. A message that fails a check is dropped without a reply;
    // otherwise it is handed to handle with a reply that remembers its id. True when it was dispatched.
    bool intake(const Json& body, SenderCheck sender);
    // The form checks of intake: a dictionary, a number `id` (fractions cut off), a string `cmd` of at
    // most 39 characters; `args` defaults to an empty dictionary when missing or not one.
    static std::optional<Envelope> envelope(const Json& body);

    // Message intake from a message's text, as the hosts receive it. Text that is JSON within the limits
    // (at most maxRequestBytes, nesting at most json::maxDepth) goes on to intake. Text over a limit is
    // never parsed into a value: when its start shows a request (a dictionary whose `id` and `cmd` pass
    // the form checks) that request is answered with malformedMessage, else it is dropped like any
    // message that fails a check. `whole` false says the text is only the start of a longer message
    // whose rest was not kept. The id of the reply that will follow, or nothing when none will.
    std::optional<long long> intakeText(std::string_view text, SenderCheck sender, bool whole = true);
    // The same answer for a message whose text could not be had at all (the web view could not write
    // it as JSON): head holds only the `id` and `cmd` the host could read from it.
    bool intakeUnreadable(const Json& head, SenderCheck sender);
    // The `id` and `cmd` of a message read from the start of its text without building the rest: the
    // members at the top of a dictionary, however deep or long what lies between them is, up to where
    // the text ends or stops being JSON.
    static std::optional<Envelope> envelopeHead(std::string_view text);

    // Adds or replaces the handler of a command; before the page loads (hosts add their own main-thread
    // commands this way).
    void serve(const std::string& command, Handler handler);

    // Gates (erased data, approval token, known command), then the command's handler. Main thread.
    void handle(const std::string& command, const Json& args, const Reply& done);

    // Pushes an event; any thread. Names other than lower-case ASCII letters are dropped.
    void emit(const std::string& name, Json payload);

    // The scanner's progress callback (scan thread): at most one "progress" event per 0.08 seconds.
    void progress(double fraction, const std::string& path);
    // The same, holding the bridge weakly, for engines that may outlive it.
    std::function<void(double, const std::string&)> progressCallback();

    // Runs work on a queue and answers done with its result; anything it throws is answered with a
    // sentence instead of ending the program.
    void submit(Queue queue, const Reply& done, std::function<Result<Json>()> work);
    // Runs a job on a queue, with no reply attached.
    void post(Queue queue, Job job);
    // Runs fn with the bridge on the main thread later, unless the bridge has gone by then.
    void onMain(std::function<void(Bridge&)> fn);

    Confirm& confirm() { return *confirm_; }
    Registry& registry() { return *registry_; }
    // The one scan engine; scans run on the scan queue, cancel on the main thread.
    Scanner& scanner() { return *scanner_; }

    // Set by the host before the page loads; called on the main thread.
    std::function<void()> onSettingsChanged;
    std::function<void(const std::string& mode)> onAppearance;

    // ---- helpers shared by the commands (no state) ----
    static bool needsApproval(std::string_view command);
    static bool isEventName(std::string_view name);

    // Compact JSON of the dictionary, with U+2028 and U+2029 escaped so the text is a valid script
    // expression; {"v":null} when it cannot be written.
    static std::string json(const Json& dict);
    // The same encoding for any value; "null" when it cannot be written.
    static std::string valueText(const Json& value);
    static std::string replyScript(long long id, bool ok, const Json& value);
    static std::string eventScript(const std::string& name, const Json& payload);

    // Argument readers: the stored value when it has the documented type, else the default.
    static std::string str(const Json& args, std::string_view key);
    static bool boolean(const Json& args, std::string_view key, bool fallback = false);
    static double number(const Json& args, std::string_view key, double fallback = 0);
    static long long integer(const Json& args, std::string_view key, long long fallback = 0);
    static Json array(const Json& args, std::string_view key);
    static Json object(const Json& args, std::string_view key);

    // The computer's name when it is plain text of at most 120 characters, else empty.
    static std::string macName();
    // The desktop's accent colour as "#RRGGBB" in upper case, "#0A84FF" when it has none.
    static std::string accentHex();
    // A text that changes whenever the scheduled tasks in settings change.
    static std::string autoSignature(const Json& settings);

    static constexpr std::string_view erasedMessage = "Larkspin\u2019s data was erased. Larkspin is quitting.";
    static constexpr std::string_view notConfirmedMessage = "Not confirmed. Nothing was changed.";
    static constexpr std::string_view notConfirmedEraseMessage = "Not confirmed. Nothing was erased.";
    static constexpr std::string_view unknownCommandMessage = "Unknown command";
    static constexpr std::string_view unexpectedMessage =
        "Something unexpected went wrong inside Larkspin. Nothing was changed.";
    static constexpr std::string_view malformedMessage =
        "Larkspin couldn\u2019t read this request: it is too large or nested too deeply. Nothing was changed.";

    // The largest request text the bridge reads. The largest legitimate ones (a clean of tens of
    // thousands of paths, an audit text just under the store's 4,000,000-byte limit) stay well below.
    static constexpr std::size_t maxRequestBytes = 8u << 20;
    // How much of an over-long request's start is read for its `id` and `cmd`.
    static constexpr std::size_t headBytes = 64u << 10;

    static constexpr std::chrono::milliseconds progressInterval{80};

  private:
    // The reply of the request numbered id: delivered through the sink on the main thread.
    Reply replyTo(long long id) const;

    // What replies, events and the progress throttle share. Replies and callbacks hold it weakly, so
    // once the bridge is gone they are dropped silently.
    struct Link {
        BridgeSink sink; // called on the main thread only
        std::optional<clock::SteadyTime> lastProgress; // scan thread only
    };
    static void emitVia(const std::weak_ptr<Link>& link, const std::string& name, Json payload);
    static void progressVia(const std::weak_ptr<Link>& link, double fraction, const std::string& path);

    std::shared_ptr<Link> link_;      // main thread
    const std::weak_ptr<Link> weakLink_; // read from any thread
    Confirm* confirm_;
    Registry* registry_;
    Table handlers_; // built once in the constructor, read on the main thread
    std::unique_ptr<Scanner> scanner_; // outlives the queues, whose jobs may still be scanning

    // Declared last: they stop first, finishing the jobs already queued while everything above is alive.
    WorkerPool utility_;
    SerialQueue work_;
    SerialQueue scanQueue_;
    SerialQueue longQueue_;
};

} // namespace larkspin
