#include "app/bridge.hpp"

#include "app/commands.hpp"
#include "app/confirm.hpp"
#include "store/registry.hpp"
#include "base/lifecycle.hpp"
#include "base/text.hpp"
#include "platform/services.hpp"
#include "scan/guard.hpp"
#include "scan/scanner.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace larkspin {

// ---- Reply ----

struct Reply::State {
    std::function<void(bool, Json)> deliver;
    std::atomic<bool> answered{false};

    bool claim() { return !answered.exchange(true); }

    ~State() {
        if (!answered.load() && deliver) deliver(false, Json(std::string(Bridge::unexpectedMessage)));
    }
};

Reply::Reply(std::function<void(bool ok, Json value)> deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void Reply::operator()(Result<Json> result) const {
    if (result.ok())
        ok(std::move(result).value());
    else
        fail(result.message());
}

void Reply::ok(Json value) const {
    if (state_->claim()) state_->deliver(true, std::move(value));
}

void Reply::fail(std::string message) const {
    if (state_->claim()) state_->deliver(false, Json(std::move(message)));
}

bool Reply::answered() const { return state_->answered.load(); }

// ---- construction ----

Bridge::Bridge(BridgeSink sink, BridgeOptions options)
    : link_(std::make_shared<Link>(Link{std::move(sink), std::nullopt})), weakLink_(link_),
      confirm_(options.confirm ? options.confirm : &Confirm::shared()),
      registry_(options.registry ? options.registry : &Registry::shared()),
      scanner_(std::make_unique<Scanner>(*registry_)), utility_(2), work_("larkspin.work"),
      scanQueue_("larkspin.scan"), longQueue_("larkspin.long") {
    scanner_->onProgress = progressCallback();
    commands::addGeneral(handlers_);
    commands::addApprovals(handlers_);
    commands::addSettings(handlers_);
    commands::addDrives(handlers_);
    commands::addScan(handlers_);
    commands::addClean(handlers_);
    commands::addOrganise(handlers_);
    commands::addApps(handlers_);
    commands::addProtectChecks(handlers_);
    commands::addProtect(handlers_);
}

Bridge::~Bridge() {
    // From here on nothing reaches the host: work still finishing on the queues answers into the void.
    link_.reset();
    // A scan still running stops at its next checkpoint instead of walking on while the queues wind down.
    scanner_->cancel();
}

// ---- intake and gates ----

namespace {

// The request number as an integer: fractions are cut off, and numbers beyond the 64-bit range are held
// at its ends rather than wrapping.
long long requestNumber(const Json& id) {
    if (id.is_number_integer() && !id.is_number_unsigned()) return id.get<long long>();
    if (id.is_number_unsigned()) {
        auto u = id.get<unsigned long long>();
        return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(u);
    }
    double d = std::trunc(id.get<double>());
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
}

} // namespace

std::optional<Bridge::Envelope> Bridge::envelope(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto id = body.find("id");
    if (id == body.end() || !id->is_number()) return std::nullopt;
    auto cmd = body.find("cmd");
    if (cmd == body.end() || !cmd->is_string()) return std::nullopt;
    const auto& name = cmd->get_ref<const std::string&>();
    // Counted in characters, not bytes; a name that is not valid UTF-8 has no count and is dropped.
    auto count = text::scalarCount(name);
    if (!count || *count > 39) return std::nullopt;
    Envelope e;
    e.id = requestNumber(*id);
    e.cmd = name;
    auto args = body.find("args");
    if (args != body.end() && args->is_object()) e.args = *args;
    return e;
}

Reply Bridge::replyTo(long long id) const {
    std::weak_ptr<Link> link = weakLink_;
    return Reply([link, id](bool ok, Json value) {
        // With a script sink the text is written here, on the thread that made the value, so a large
        // result never holds up the main thread while it is encoded.
        if (auto l = link.lock(); l && l->sink.script) {
            MainThread::post([link, text = replyScript(id, ok, value)] {
                if (auto l2 = link.lock()) l2->sink.script(text);
            });
            return;
        }
        MainThread::post([link, id, ok, value = std::move(value)] {
            if (auto l = link.lock())
                if (l->sink.reply) l->sink.reply(id, ok, value);
        });
    });
}

bool Bridge::intake(const Json& body, SenderCheck sender) {
    if (sender != SenderCheck::Passed) return false;
    auto e = envelope(body);
    if (!e) return false;
    handle(e->cmd, e->args, replyTo(e->id));
    return true;
}

namespace {

// Reads the members `id` and `cmd` at the top of a dictionary and nothing else: no value is built, so
// neither the length nor the depth of what lies between them matters. The parser keeps its own stack of
// open brackets (a bit each), so deep nesting costs no recursion.
class HeadReader final : public nlohmann::json_sax<Json> {
  public:
    Json head = Json::object();

    bool null() override { return scalar(Json()); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    bool string(string_t& v) override { return scalar(Json(std::move(v))); }
    bool binary(binary_t&) override { return scalar(Json()); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = k == "id" || k == "cmd" ? std::optional<std::string>(k) : std::nullopt;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    bool scalar(Json v) {
        if (depth_ == 0) return false; // the text is not a dictionary
        if (depth_ == 1 && key_) head[*key_] = std::move(v);
        key_.reset();
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0 && !object) return false;
        if (depth_ == 1 && key_) head.erase(*key_); // a later container replaces an earlier value
        key_.reset();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    long long depth_ = 0;
    std::optional<std::string> key_;
};

} // namespace

std::optional<Bridge::Envelope> Bridge::envelopeHead(std::string_view text) {
    HeadReader reader;
    (void)Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                          /*strict=*/false);
    auto e = envelope(reader.head);
    if (e) e->args = Json::object();
    return e;
}

bool Bridge::intakeUnreadable(const Json& head, SenderCheck sender) {
    if (sender != SenderCheck::Passed) return false;
    auto e = envelope(head);
    if (!e) return false;
    replyTo(e->id).fail(std::string(malformedMessage));
    return true;
}

std::optional<long long> Bridge::intakeText(std::string_view text, SenderCheck sender, bool whole) {
    if (sender != SenderCheck::Passed) return std::nullopt;
    bool withinLimits = whole && text.size() <= maxRequestBytes && json::nestsWithin(text);
    if (withinLimits) {
        auto body = json::parse(text);
        auto e = body ? envelope(*body) : std::nullopt;
        if (!e) return std::nullopt;
        handle(e->cmd, e->args, replyTo(e->id));
        return e->id;
    }
    auto e = envelopeHead(text.substr(0, std::min(text.size(), headBytes)));
    if (!e) return std::nullopt;
    replyTo(e->id).fail(std::string(malformedMessage));
    return e->id;
}

void Bridge::serve(const std::string& command, Handler handler) { handlers_[command] = std::move(handler); }

bool Bridge::needsApproval(std::string_view command) {
    static constexpr std::array<std::string_view, 13> set = {
        "trash",    "organise",   "undoOrganise", "quit",        "loginOff",      "task", "quarantine",
        "restore",  "putBack",    "vulnInstall",  "protectFix",  "updateInstall", "erase"};
    for (auto c : set)
        if (c == command) return true;
    return false;
}

void Bridge::handle(const std::string& command, const Json& args, const Reply& done) {
    if (lifecycle::dataErased()) {
        done.fail(std::string(erasedMessage));
        return;
    }
    if (needsApproval(command) && !confirm_->valid(str(args, "token"), command)) {
        // Erasing says what it left alone in its own words; everything else left nothing changed.
        done.fail(std::string(command == "erase" ? notConfirmedEraseMessage : notConfirmedMessage));
        return;
    }
    auto handler = handlers_.find(command);
    if (handler == handlers_.end()) {
        done.fail(std::string(unknownCommandMessage));
        return;
    }
    try {
        handler->second(*this, args, done);
    } catch (...) {
        done.fail(std::string(unexpectedMessage));
    }
}

// ---- queues ----

void Bridge::post(Queue queue, Job job) {
    switch (queue) {
    case Queue::Work: work_.async(std::move(job)); return;
    case Queue::Scan: scanQueue_.async(std::move(job)); return;
    case Queue::Long: longQueue_.async(std::move(job)); return;
    case Queue::Utility: utility_.async(std::move(job)); return;
    case Queue::Main: MainThread::post(std::move(job)); return;
    }
}

void Bridge::onMain(std::function<void(Bridge&)> fn) {
    // The bridge is destroyed on the main thread, which first drops the link; a job that still finds the
    // link there therefore runs before the destructor started.
    std::weak_ptr<Link> link = weakLink_;
    MainThread::post([this, link, fn = std::move(fn)] {
        if (link.lock()) fn(*this);
    });
}

void Bridge::submit(Queue queue, const Reply& done, std::function<Result<Json>()> work) {
    post(queue, [done, work = std::move(work)] {
        try {
            done(work());
        } catch (...) {
            done.fail(std::string(unexpectedMessage));
        }
    });
}

// ---- events ----

bool Bridge::isEventName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c < 'a' || c > 'z') return false;
    return true;
}

void Bridge::emitVia(const std::weak_ptr<Link>& link, const std::string& name, Json payload) {
    if (!isEventName(name)) return;
    if (auto l = link.lock(); l && l->sink.script) {
        MainThread::post([link, text = eventScript(name, payload)] {
            if (auto l2 = link.lock()) l2->sink.script(text);
        });
        return;
    }
    MainThread::post([link, name, payload = std::move(payload)] {
        if (auto l = link.lock())
            if (l->sink.event) l->sink.event(name, payload);
    });
}

void Bridge::emit(const std::string& name, Json payload) { emitVia(weakLink_, name, std::move(payload)); }

void Bridge::progressVia(const std::weak_ptr<Link>& link, double fraction, const std::string& path) {
    auto l = link.lock();
    if (!l) return;
    auto now = clock::steady();
    if (l->lastProgress && now - *l->lastProgress < progressInterval) return;
    l->lastProgress = now;
    emitVia(link, "progress", Json{{"fraction", fraction}, {"path", path}});
}

void Bridge::progress(double fraction, const std::string& path) { progressVia(weakLink_, fraction, path); }

std::function<void(double, const std::string&)> Bridge::progressCallback() {
    std::weak_ptr<Link> link = weakLink_;
    return [link](double fraction, const std::string& path) { progressVia(link, fraction, path); };
}

// ---- encoding ----

namespace {

// The channel's own text of a value: a number the page's JSON writer cannot write (NaN, infinity) makes
// the whole value unwritable, as it would there, and so does text that is not valid UTF-8. U+2028 and
// U+2029 end a line in older script parsers; written as escapes they stay inside the string. Appends to
// out and answers false, leaving out as it was, when the value is unwritable.
bool appendValue(const Json& value, std::string& out) {
    return larkspin::json::write(value, out, {.escapeLineSeparators = true, .finiteOnly = true});
}

// The text of the one-key dictionary {"v": value}, written without copying the value into a new
// dictionary first (a tree result can hold a hundred thousand rows).
void appendWrapped(const Json& value, std::string& out) {
    out += "{\"v\":";
    if (!appendValue(value, out))
        out += "null";
    out += '}';
}

} // namespace

std::string Bridge::json(const Json& dict) {
    std::string out;
    if (!dict.is_object() || !appendValue(dict, out))
        return R"({"v":null})";
    return out;
}

std::string Bridge::valueText(const Json& value) {
    std::string out;
    if (!appendValue(value, out))
        return "null";
    return out;
}

// The script is written straight into one string: copying several megabytes from one temporary text
// into the next costs as much as writing them.
std::string Bridge::replyScript(long long id, bool ok, const Json& value) {
    std::string out = "window.__nativeReply(" + std::to_string(id) + ", " + (ok ? "true" : "false") + ", (";
    appendWrapped(value, out);
    out += ").v)";
    return out;
}

std::string Bridge::eventScript(const std::string& name, const Json& payload) {
    std::string out = "window.__nativeEvent && window.__nativeEvent(\"" + name + "\", (";
    appendWrapped(payload, out);
    out += ").v)";
    return out;
}

// ---- argument readers ----

std::string Bridge::str(const Json& args, std::string_view key) { return larkspin::json::str(args, key); }
bool Bridge::boolean(const Json& args, std::string_view key, bool fallback) {
    return larkspin::json::boolean(args, key, fallback);
}
double Bridge::number(const Json& args, std::string_view key, double fallback) {
    return larkspin::json::number(args, key, fallback);
}
long long Bridge::integer(const Json& args, std::string_view key, long long fallback) {
    return larkspin::json::integer(args, key, fallback);
}
Json Bridge::array(const Json& args, std::string_view key) { return larkspin::json::array(args, key); }
Json Bridge::object(const Json& args, std::string_view key) { return larkspin::json::object(args, key); }

// ---- shared helpers ----

std::string Bridge::macName() {
    auto workspace = platform::services().workspace;
    if (!workspace) return {};
    std::string name = workspace->computerName();
    return Guard::isPlainText(name, 120) ? name : std::string();
}

std::string Bridge::accentHex() {
    static constexpr std::string_view fallback = "#0A84FF";
    auto workspace = platform::services().workspace;
    if (!workspace) return std::string(fallback);
    auto hex = workspace->accentHex();
    if (!hex || hex->size() != 7 || (*hex)[0] != '#') return std::string(fallback);
    std::string out = "#";
    for (std::size_t i = 1; i < 7; ++i) {
        char c = (*hex)[i];
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!digit) return std::string(fallback);
        out += c;
    }
    return out;
}

namespace {

std::string plainForm(const Json& task, std::string_view key) {
    static constexpr std::string_view missing = "(none)";
    if (!task.is_object()) return std::string(missing);
    auto it = task.find(key);
    if (it == task.end() || it->is_null()) return std::string(missing);
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return Bridge::valueText(*it);
}

} // namespace

std::string Bridge::autoSignature(const Json& settings) {
    std::string out;
    bool first = true;
    for (const auto& task : larkspin::json::array(settings, "auto")) {
        if (!first) out += ",";
        first = false;
        out += plainForm(task, "id") + "=" + plainForm(task, "when") + "/" + plainForm(task, "how") + "/" +
               plainForm(task, "charger");
    }
    return out;
}

} // namespace larkspin
