// A volume list for tests and the harness: whatever drives the test says are mounted.
#pragma once

#include "base/locked.hpp"
#include "platform/services.hpp"

#include <vector>

namespace larkspin::platform::fake {

class FakeVolumes final : public Volumes {
  public:
    explicit FakeVolumes(std::vector<Volume> volumes = {});
    std::vector<Volume> mounted() override;
    void set(std::vector<Volume> volumes);

  private:
    Locked<std::vector<Volume>> volumes_;
};

} // namespace larkspin::platform::fake
