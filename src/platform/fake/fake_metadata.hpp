// A file metadata index for tests and the harness: usage records looked up by exact path, from a table
// a test fills in or from a JSON fixture file (docs/harness.md, "--metadata").
//
// The fixture is one dictionary, absolute path → record; a record may hold "lastUsed", "dateAdded" (a
// date) and "useCount" (a whole number ≥ 0). A date is seconds since 1970 (a number), "yyyy-MM-dd"
// (local midnight), "yyyy-MM-ddTHH:mm:ssZ" (UTC), or {"daysAgo": N} counted back from the moment the
// fixture is read, so fixtures written once stay the same age relative to every run.
#pragma once

#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "platform/services.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace larkspin::platform::fake {

class FakeMetadataIndex final : public MetadataIndex {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    explicit FakeMetadataIndex(std::map<std::string, Usage> table = {}, bool available = true);

    // The index a fixture describes; a failure names the first thing that is wrong with it.
    static Result<std::shared_ptr<FakeMetadataIndex>> fromJson(const Json& fixture, TimePoint now);
    static Result<std::shared_ptr<FakeMetadataIndex>> fromFile(const std::string& path, TimePoint now);

    bool available() override;
    std::optional<Usage> usage(const std::string& path) override;

    void set(const std::string& path, Usage usage);
    void setAvailable(bool available);

  private:
    struct State {
        std::map<std::string, Usage> table;
        bool available = true;
    };
    Locked<State> state_;
};

} // namespace larkspin::platform::fake
