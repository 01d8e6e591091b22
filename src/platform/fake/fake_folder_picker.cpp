/*
 * Fake folder picker: pick records each prompt under the lock and returns the current answer,
 * where an empty answer means the picker was cancelled. setAnswer changes what later picks return.
 */
#include "platform/fake/fake_folder_picker.hpp"

#include <utility>

namespace larkspin::platform::fake {

FakeFolderPicker::FakeFolderPicker(std::optional<std::string> answer)
    : state_(State{std::move(answer), {}}) {}

std::optional<std::string> FakeFolderPicker::pick(const std::string& prompt) {
    return state_.with([&](State& s) {
        s.prompts.push_back(prompt);
        return s.answer;
    });
}

void FakeFolderPicker::setAnswer(std::optional<std::string> answer) {
    state_.with([&](State& s) { s.answer = std::move(answer); });
}

std::vector<std::string> FakeFolderPicker::prompts() const {
    return state_.with([](const State& s) { return s.prompts; });
}

} // namespace larkspin::platform::fake
