#include "host/gtk/workspace.hpp"

#include <gio/gio.h>

#include <unistd.h>

namespace larkspin::host {

bool GioWorkspace::openURL(const std::string& url) {
    return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) == TRUE;
}

bool GioWorkspace::openFile(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    bool ok = g_app_info_launch_default_for_uri(uri, nullptr, nullptr) == TRUE;
    g_free(uri);
    g_object_unref(file);
    return ok;
}

bool GioWorkspace::reveal(const std::string& path) {
    // The freedesktop file-manager interface selects the item in its folder; without a file manager that
    // speaks it, open the folder instead.
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool ok = false;
    if (bus) {
        const char* uris[] = {uri, nullptr};
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (result) {
            ok = true;
            g_variant_unref(result);
        }
        g_object_unref(bus);
    }
    g_free(uri);
    if (!ok) {
        auto slash = path.find_last_of('/');
        ok = openFile(slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash));
    }
    return ok;
}

std::string GioWorkspace::computerName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace larkspin::host
