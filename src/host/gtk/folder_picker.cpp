/*
 * Answers a folder request in one of two ways. In scripted mode it takes queued paths under a
 * lock. Otherwise it runs a native GTK folder chooser inside MainThread::sync, parented to the
 * active window if there is one, and returns the chosen path, or nullopt on cancel.
 */
#include "host/gtk/folder_picker.hpp"

#include "base/queue.hpp"
#include "platform/services.hpp"
#include "scan/drives.hpp"

#include <gtk/gtk.h>

namespace larkspin::host {

std::optional<std::string> GtkFolderPicker::pick(const std::string& prompt) {
    // Scripted answers are taken from the front, so with two queued paths the third call returns
    // nullopt, the same result as a cancel.
    if (isScripted_) {
        std::lock_guard held(lock_);
        if (scripted_.empty())
            return std::nullopt;
        std::string next = scripted_.front();
        scripted_.erase(scripted_.begin());
        return next;
    }
    std::optional<std::string> chosen;
    MainThread::sync([&] {
        GtkWindow* parent = nullptr;
        if (GApplication* app = g_application_get_default())
            parent = gtk_application_get_active_window(GTK_APPLICATION(app));
        std::string message(Drives::pickerMessage);
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, prompt.c_str(), "_Cancel");
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, FALSE);
        gtk_file_chooser_set_create_folders(fc, FALSE);
        gtk_file_chooser_set_local_only(fc, TRUE);
        gtk_file_chooser_set_current_folder(fc, platform::places().home.c_str());
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            // GTK hands back a newly allocated string, so it is copied into chosen and then freed
            // with g_free.
            if (char* path = gtk_file_chooser_get_filename(fc)) {
                chosen = path;
                g_free(path);
            }
        }
        g_object_unref(chooser);
        // Once the chooser closes, the parent window is presented again to bring it back to the
        // front.
        if (parent) gtk_window_present(parent);
    });
    return chosen;
}

} // namespace larkspin::host
