#include "host/gtk/workspace.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <unistd.h>

namespace larkspin::host {

bool GioWorkspace::openURL(const std::string& url) {
    return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) == TRUE;
}

namespace {

bool openPath(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    bool ok = g_app_info_launch_default_for_uri(uri, nullptr, nullptr) == TRUE;
    g_free(uri);
    g_object_unref(file);
    return ok;
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool GioWorkspace::openFile(const std::string& path) { return openPath(path); }

bool GioWorkspace::reveal(const std::string& path) {
    // The freedesktop file-manager interface selects the item in its folder; without a file manager that
    // speaks it, open the folder instead. The call is made without waiting, since a file manager started
    // on demand can take seconds to answer and the window must not stop meanwhile.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return openPath(folderOf(path));
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    const char* uris[] = {uri, nullptr};
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (answer) {
                g_variant_unref(answer);
                return;
            }
            openPath(*folder);
        },
        new std::string(folderOf(path)));
    g_free(uri);
    g_object_unref(bus);
    return true;
}

std::string GioWorkspace::computerName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace larkspin::host
