/*
 * Test volume list: mounted returns a copy of the whole vector taken inside with, and set swaps in
 * a new vector that later calls see.
 */
#include "platform/fake/fake_volumes.hpp"

#include <utility>

namespace larkspin::platform::fake {

FakeVolumes::FakeVolumes(std::vector<Volume> volumes) : volumes_(std::move(volumes)) {}

std::vector<Volumes::Volume> FakeVolumes::mounted() {
    return volumes_.with([](const std::vector<Volume>& v) { return v; });
}

void FakeVolumes::set(std::vector<Volume> volumes) {
    volumes_.with([&](std::vector<Volume>& v) { v = std::move(volumes); });
}

} // namespace larkspin::platform::fake
