/*
 * Two blocking helpers for the administrator step on the desktop's main thread: a modal
 * confirmation over the active window, and a loop that keeps the main context turning while a
 * helper thread does the blocking work.
 */
#include "host/gtk/admin_prompt.hpp"

#include <atomic>
#include <gtk/gtk.h>
#include <thread>

namespace larkspin::host {

bool confirmAdminStep(const std::string& prompt) {
    // Without a running GApplication there is no window to parent the dialog, so the step counts
    // as declined.
    if (!g_application_get_default())
        return false;
    GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(g_application_get_default()));
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", prompt.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             "The system will ask for an administrator's password next.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "C_ontinue", GTK_RESPONSE_OK,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
    bool go = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    if (dialog)
        gtk_widget_destroy(dialog); // the weak pointer turns null if it went with its window
    return go;
}

void runBesideLoop(const std::function<void()>& blocking) {
    std::atomic<bool> done{false};
    std::thread helper([&] {
        blocking();
        done = true;
        // Wakes the blocked iteration so the loop checks done again instead of waiting for some
        // other event.
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    // Joining before returning keeps done and blocking alive for as long as the helper uses them.
    helper.join();
}

} // namespace larkspin::host
