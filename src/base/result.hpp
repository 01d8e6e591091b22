// Results that carry either a value or the user-facing sentence of what went wrong. Engines return these
// instead of throwing; the bridge is the one place that turns them into replies.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace larkspin {

// The channel's error: one user-facing sentence (or a short reason for a single item).
struct BridgeError {
    std::string message;
};

template <class T> class Result {
  public:
    Result(T value) : state_(std::move(value)) {}              // NOLINT(google-explicit-constructor)
    Result(BridgeError error) : state_(std::move(error)) {}    // NOLINT(google-explicit-constructor)

    static Result failure(std::string message) { return Result(BridgeError{std::move(message)}); }

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const BridgeError& error() const { return std::get<1>(state_); }
    const std::string& message() const { return std::get<1>(state_).message; }

  private:
    std::variant<T, BridgeError> state_;
};

// For operations that succeed without a value.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Status(Done{}); }

} // namespace larkspin
