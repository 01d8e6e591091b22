#include "host/gtk/owner_auth.hpp"

#include "base/queue.hpp"

#include <gtk/gtk.h>
#include <security/pam_appl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace larkspin::host {

namespace {

struct Conversation {
    const char* password;
};

// Answers PAM's password prompt with what the user typed; other prompts get no answer.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* conv = static_cast<Conversation*>(data);
    auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!out) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = strdup(conv->password);
    }
    *responses = out;
    return PAM_SUCCESS;
}

// Runs PAM for the current user. "larkspin" has no file of its own in /etc/pam.d on most systems, so
// PAM uses the system's "other" stack, which on Debian is the common login authentication.
// Runs on a helper thread (see checkAside), so it may not use getpwuid's shared buffer.
bool checkPassword(const char* password) {
    passwd entry {};
    passwd* pw = nullptr;
    std::vector<char> scratch(16384);
    if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &pw) != 0 || !pw) return false;
    Conversation conv{password};
    pam_conv pc{&converse, &conv};
    pam_handle_t* handle = nullptr;
    if (pam_start("larkspin", pw->pw_name, &pc, &handle) != PAM_SUCCESS) return false;
    int rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

void wipe(GtkEntry* entry) {
    // Overwrite the entry's buffer before it is freed so the password doesn't linger in memory.
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(entry);
    guint len = gtk_entry_buffer_get_length(buffer);
    std::string blanks(len, ' ');
    gtk_entry_buffer_set_text(buffer, blanks.c_str(), static_cast<gint>(len));
    gtk_entry_buffer_delete_text(buffer, 0, -1);
}

struct Prompt {
    GtkWidget* dialog = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* problem = nullptr;
};

// Main thread: the dialog that says why the password is asked for. p.dialog turns null if the dialog
// goes away with its window.
void makePrompt(Prompt& p, const std::string& reason) {
    GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(g_application_get_default()));
    p.dialog = gtk_dialog_new_with_buttons("Larkspin", parent,
                                           static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                           "_Cancel", GTK_RESPONSE_CANCEL, "_Allow", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(p.dialog), GTK_RESPONSE_OK);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(p.dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    gtk_box_set_spacing(GTK_BOX(box), 10);
    std::string text = "Larkspin wants to " + reason + ".\nEnter your password to allow this.";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    p.entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(p.entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(p.entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(p.entry), TRUE);
    atk_object_set_name(gtk_widget_get_accessible(p.entry), "Password");
    p.problem = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(p.problem), 0);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), p.entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), p.problem, FALSE, FALSE, 0);
    gtk_widget_show_all(p.dialog);
    g_object_add_weak_pointer(G_OBJECT(p.dialog), reinterpret_cast<gpointer*>(&p.dialog));
}

// Main thread: waits for Allow or Cancel. On Allow the typed text is copied out and wiped from the
// entry, and the dialog stays up, greyed, while the password is checked.
bool takePassword(Prompt& p, std::string& typed) {
    if (!p.dialog) return false;
    gtk_widget_set_sensitive(p.dialog, TRUE);
    gtk_widget_grab_focus(p.entry);
    if (gtk_dialog_run(GTK_DIALOG(p.dialog)) != GTK_RESPONSE_OK) return false;
    typed = gtk_entry_get_text(GTK_ENTRY(p.entry));
    wipe(GTK_ENTRY(p.entry));
    gtk_label_set_text(GTK_LABEL(p.problem), "Checking…");
    gtk_widget_set_sensitive(p.dialog, FALSE);
    return true;
}

// Main thread: checks the password on a helper thread while the window goes on drawing (a wrong
// password makes PAM wait a few seconds, a network login service can take longer). The main loop is
// run here until the check ends, as a dialog runs it while it waits for an answer, so the whole
// approval stays one piece of main-thread work.
bool checkAside(const std::string& typed) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread helper([&] {
        ok = checkPassword(typed.c_str());
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    helper.join();
    return ok;
}

platform::OwnerAuth::Outcome askOnMain(const std::string& reason) {
    using Outcome = platform::OwnerAuth::Outcome;
    Prompt prompt;
    makePrompt(prompt, reason);
    Outcome outcome = Outcome::Cancelled;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string typed;
        if (!takePassword(prompt, typed)) break;
        bool ok = !typed.empty() && checkAside(typed);
        explicit_bzero(typed.data(), typed.size()); // a plain fill before the string dies may be dropped
        if (ok) {
            outcome = Outcome::Approved;
            break;
        }
        if (!prompt.dialog) break; // gone with its window meanwhile
        gtk_label_set_text(GTK_LABEL(prompt.problem), "That password didn't work. Try again.");
    }
    if (prompt.dialog) gtk_widget_destroy(prompt.dialog); // the weak pointer turns null with it
    return outcome;
}

} // namespace

platform::OwnerAuth::Outcome PamOwnerAuth::authenticate(const std::string& reason) {
    if (scripted_) return *scripted_;
    if (!g_application_get_default()) return Outcome::Unavailable;
    Outcome outcome = Outcome::Unavailable;
    MainThread::sync([&] { outcome = askOnMain(reason); });
    return outcome;
}

} // namespace larkspin::host
