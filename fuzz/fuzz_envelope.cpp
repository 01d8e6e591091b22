// The channel's intake on arbitrary bytes: a line of text read as JSON (nesting at most json::maxDepth),
// the envelope checks, the reading of `id` and `cmd` from the start of a request too long or too deep to
// build, and the encoding of whatever the envelope carried back into reply and event script texts.
#include "app/bridge.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace larkspin;

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

bool hasRawSeparator(std::string_view text) {
    return text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    // What a request too deep or too long is answered by: read without building the value, however deep.
    auto head = Bridge::envelopeHead(line);
    if (head)
        check(head->args.is_object() && head->args.empty() && text::scalarCount(head->cmd).value_or(40) <= 39);
    auto body = json::parse(line);
    if (!body) {
        // Only text that is not JSON, or nests deeper than the limit, is refused.
        check(!json::nestsWithin(line) || !Json::accept(line));
        return 0;
    }
    check(json::nestsWithin(line));

    const Json& b = *body;
    auto envelope = Bridge::envelope(b);
    if (envelope) {
        // The head reading agrees with the full one on every request that could be built whole.
        check(head && head->id == envelope->id && head->cmd == envelope->cmd);
        // What passed is what the dispatcher may rely on.
        check(envelope->args.is_object());
        auto count = text::scalarCount(envelope->cmd);
        check(count && *count <= 39);
        check(b.is_object() && b.at("id").is_number() && b.at("cmd").is_string());
    } else {
        check(!b.is_object() || !b.contains("id") || !b.at("id").is_number() || !b.contains("cmd") ||
              !b.at("cmd").is_string() ||
              text::scalarCount(b.at("cmd").get<std::string>()).value_or(40) > 39);
    }

    // Whatever came in can go back out: the texts are valid JSON inside the script and never carry a raw
    // line or paragraph separator.
    const Json& value = envelope ? envelope->args : b;
    std::string wrapped = Bridge::json(Json{{"v", value}});
    check(!hasRawSeparator(wrapped));
    // Read back by the library itself: wrapping adds a level, so a value at the reader's depth limit
    // comes back one past it, and the page (which reads it) has no such limit.
    Json back = Json::parse(wrapped, nullptr, /*allow_exceptions=*/false);
    check(back.is_object() && back.contains("v"));
    check(!hasRawSeparator(Bridge::replyScript(envelope ? envelope->id : 0, true, value)));
    check(!hasRawSeparator(Bridge::eventScript("progress", value)));
    check(!hasRawSeparator(Bridge::valueText(value)));
    return 0;
}
