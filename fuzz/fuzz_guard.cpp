// Feeds arbitrary bytes to the path cleaner and the removal gate. Any path must come back either
// refused with one of the known reasons or accepted in a form that cleans to itself and lies in an
// allowed place.
#include "platform/fake/fake_volumes.hpp"
#include "platform/services.hpp"
#include "scan/guard.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace larkspin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A temporary home, never the real one: the gate reads link status along the paths it is given.
    static char home[] = "/tmp/larkspin-fuzz-XXXXXX";
    if (!mkdtemp(home)) std::abort();
    (void)std::atexit([] { rmdir(home); }); // nothing is ever created inside it
    platform::Platform p;
    p.places = platform::placesFor(platform::Profile::Mac, std::string(home));
    p.places.tempArea = std::string(home) + "/private/var/folders/xy/abc";
    p.places.tempDir = p.places.tempArea + "/T";
    platform::Volumes::Volume drive;
    drive.mountPoint = "/Volumes/Work";
    p.services.volumes =
        std::make_shared<platform::fake::FakeVolumes>(std::vector<platform::Volumes::Volume>{drive});
    platform::install(std::move(p));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto cleaned = Guard::cleanPath(input)) {
        // Cleaning is idempotent, and a clean path has no empty, "." or ".." piece.
        auto twice = Guard::cleanPath(*cleaned);
        if (!twice || *twice != *cleaned) std::abort();
        if (cleaned->size() > 1 && cleaned->back() == '/') std::abort();
        if (cleaned->find("//") != std::string::npos) std::abort();
        if (cleaned->find("/./") != std::string::npos || cleaned->find("/../") != std::string::npos)
            std::abort();
    }

    auto r = Guard::checkRemovable(input);
    if (r.path) {
        if (!r.reason.empty()) std::abort();
        if (Guard::cleanPath(*r.path) != r.path) std::abort();
        if (r.path->size() < 2) std::abort(); // "/" is never removable
        auto lists = Guard::lists();
        std::string folded = Guard::fold(*r.path);
        if (lists->neverTouchFolded.count(folded)) std::abort();
        for (const auto& tree : lists->neverTouchTreesFolded)
            if (Guard::isInside(folded, tree)) std::abort();
        bool placed = folded.rfind("/volumes/work/", 0) == 0;
        for (const auto& root : lists->allowedRootsFolded)
            placed = placed || (folded.size() > root.size() + 1 &&
                                folded.compare(0, root.size(), root) == 0 && folded[root.size()] == '/');
        if (!placed) std::abort();
    } else {
        static const std::string_view reasons[] = {
            "Not a valid path", "Protected folder", "Protected location",
            "Outside the folders Larkspin cleans",
            "The path goes through a link, so it was skipped for safety"};
        bool known = false;
        for (auto reason : reasons) known = known || r.reason == reason;
        if (!known) std::abort();
    }
    return 0;
}
