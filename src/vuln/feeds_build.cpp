// The deployment's own values, set when the program is configured (the LARKSPIN_* cache variables of the
// top CMakeLists.txt) and handed to this one file as definitions. Empty values mean the build names no
// server or key: such a feed is never fetched and nothing verifies against it.
#include "vuln/feeds.hpp"

#ifndef LARKSPIN_SECURITY_LIST_URL
#error "the build defines the feed values for this file"
#endif

namespace larkspin::vuln {

namespace {
std::vector<std::string> keysOf(std::initializer_list<const char*> texts) {
    std::vector<std::string> keys;
    for (const char* t : texts)
        if (*t != '\0')
            keys.emplace_back(t);
    return keys;
}
} // namespace

Deployment builtInDeployment() {
    Deployment d;
    d.securityList.url = LARKSPIN_SECURITY_LIST_URL;
    d.securityList.keys = keysOf({LARKSPIN_SECURITY_LIST_KEY, LARKSPIN_SECURITY_LIST_SPARE_KEY});
    d.release.url = LARKSPIN_RELEASE_URL;
    d.release.keys = keysOf({LARKSPIN_RELEASE_KEY, LARKSPIN_RELEASE_SPARE_KEY});
    return d;
}

} // namespace larkspin::vuln
