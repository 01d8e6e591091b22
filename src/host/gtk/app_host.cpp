#include "host/gtk/app_host.hpp"

#include "app/bridge.hpp"
#include "app/page_server.hpp"
#include "app/resource_hashes.hpp"
#include "base/json.hpp"
#include "base/queue.hpp"
#include "platform/linux/sandbox.hpp"
#include "scan/drives.hpp"
#include "scan/scanner.hpp"
#include "scan/scanner_walk.hpp"
#include "scan/system_tools.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <dirent.h>

namespace larkspin::host {

namespace {

constexpr std::string_view kOfflineRules =
    R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^larkspin://app/"},"action":{"type":"ignore-previous-rules"}},)"
    R"({"trigger":{"url-filter":"^data:"},"action":{"type":"ignore-previous-rules"}},)"
    R"({"trigger":{"url-filter":"^about:blank"},"action":{"type":"ignore-previous-rules"}}])";

// The page colour in light and dark, so no white flashes before the page paints.
constexpr GdkRGBA kLightPage{238 / 255.0, 242 / 255.0, 249 / 255.0, 1};
constexpr GdkRGBA kDarkPage{6 / 255.0, 10 / 255.0, 18 / 255.0, 1};

struct Host {
    HostOptions options;
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* webView = nullptr; // cleared by GTK through a weak pointer when the view goes away
    WebKitUserContentManager* content = nullptr;
    WebKitUserContentFilterStore* filterStore = nullptr;
    std::unique_ptr<PageServer> pages;
    std::unique_ptr<Bridge> bridge;
    GtkWidget* undoItem = nullptr;
    GtkWidget* putBackItem = nullptr;
    bool editMenuOpen = false;
    bool systemPrefersDark = false;
    bool drawInSoftware = false;
    gint64 startedAt = 0;
    bool started = false;
    int exitStatus = 0;
};

Host* theHost = nullptr; // main thread only

// Taken while the program's static objects are built, before main runs: the start of the start-up time.
const gint64 processStart = g_get_monotonic_time();

// True when the machine has a graphics card that programs may render with (a DRM render node). Without
// one, OpenGL is only emulated on the processor, and loading that emulation (LLVM included) into the
// program and drawing through it is slower than drawing in software directly: drawing in software took
// about 40–50 ms off every start on a machine without a render node (bench/results/window.md).
bool hasRenderNode() {
    DIR* dir = opendir("/dev/dri");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir))
        if (std::string_view(entry->d_name).starts_with("renderD")) {
            found = true;
            break;
        }
    closedir(dir);
    return found;
}

// Shows the refusal and ends the program: nothing of the page loads after this.
void refuse(Host& h, const std::string& message) {
    GtkWidget* alert = gtk_message_dialog_new(h.window, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                              "Larkspin stopped for safety");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), "_Quit", GTK_RESPONSE_CLOSE);
    std::fprintf(stderr, "Larkspin stopped for safety: %s\n", message.c_str());
    if (!h.options.selfTest) gtk_dialog_run(GTK_DIALOG(alert));
    gtk_widget_destroy(alert);
    h.exitStatus = 2;
    g_application_quit(G_APPLICATION(h.app));
}

void evaluate(Host& h, const std::string& script) {
    if (!h.webView) return;
    webkit_web_view_evaluate_javascript(h.webView, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void applyAppearance(Host& h, const std::string& mode) {
    GtkSettings* settings = gtk_settings_get_default();
    bool dark = mode == "dark" || (mode != "light" && h.systemPrefersDark);
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    const GdkRGBA& colour = dark ? kDarkPage : kLightPage;
    if (h.webView) webkit_web_view_set_background_color(h.webView, &colour);
    if (h.window) {
        GtkCssProvider* css = gtk_css_provider_new();
        std::string rule = std::string("window.larkspin { background-color: ") + (dark ? "rgb(6,10,18)" : "rgb(238,242,249)") + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(h.window)), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
}

// ---- the page's own scheme ----

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* h = static_cast<Host*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto answer = h->pages ? h->pages->serve(uri ? uri : "") : std::nullopt;
    if (!answer) {
        GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                                            "The requested file doesn't exist.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body points into the verified bytes, which live as long as the host.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(answer->body.data(), static_cast<gssize>(answer->body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer->contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->contentType.c_str());
    soup_message_headers_append(headers, "Cache-Control", answer->cacheControl.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership of headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- navigation policy: only our own page and the blank page; never a new window ----

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE; // let WebKit decide on responses
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string_view target = uri ? uri : "";
    if (PageServer::isOwnOrigin(target) || target == "about:blank")
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* refuseNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- messages from the page ----

// The `id` and `cmd` of a message the web view could not write as JSON, read from the object itself.
Json messageHead(JSCValue* value) {
    Json head = Json::object();
    if (JSCValue* id = jsc_value_object_get_property(value, "id")) {
        if (jsc_value_is_number(id)) head["id"] = jsc_value_to_double(id);
        g_object_unref(id);
    }
    if (JSCValue* cmd = jsc_value_object_get_property(value, "cmd")) {
        if (jsc_value_is_string(cmd)) {
            char* name = jsc_value_to_string(cmd);
            if (name) head["cmd"] = std::string(name);
            g_free(name);
        }
        g_object_unref(cmd);
    }
    return head;
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* h = static_cast<Host*>(data);
    if (!h->bridge || !h->webView) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_object(value) || jsc_value_is_array(value)) return;
    // The message signal carries no frame or origin. What stands in for those checks: the page's policy
    // forbids frames (frame-src 'none'), every navigation of every frame outside larkspin://app is
    // refused, and the network block stops anything else from loading. What is checked here is that the
    // view still shows exactly our page.
    const char* shown = webkit_web_view_get_uri(h->webView);
    auto sender = shown && std::string_view(shown) == PageServer::pageURL ? Bridge::SenderCheck::Passed
                                                                           : Bridge::SenderCheck::Failed;
    // The text is read within the bridge's limits of length and depth; an object too deep for the web
    // view to write at all is answered from its id and command alone.
    char* text = jsc_value_to_json(value, 0);
    if (!text) {
        h->bridge->intakeUnreadable(messageHead(value), sender);
        return;
    }
    h->bridge->intakeText(text, sender);
    g_free(text);
}

// ---- test-only self-test channel ----

void saveSnapshot(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::string> path(static_cast<std::string*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (surface) {
        cairo_surface_write_to_png(surface, path->c_str());
        cairo_surface_destroy(surface);
    }
    if (error) g_error_free(error);
    if (theHost) evaluate(*theHost, "window.__selftestShot && window.__selftestShot()");
}

int screenColours(Host& h, const std::string& name) {
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(h.window));
    if (!top) return 0;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(top, 0, 0, gdk_window_get_width(top), gdk_window_get_height(top));
    if (!shot) return 0;
    bool safe = !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
    if (safe && h.options.shotsDir)
        gdk_pixbuf_save(shot, (*h.options.shotsDir + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(h.webView), GTK_WIDGET(h.window), 0, 0, &x, &y);
    int right = std::min(gdk_pixbuf_get_width(shot), x + gtk_widget_get_allocated_width(GTK_WIDGET(h.webView)));
    int bottom = std::min(gdk_pixbuf_get_height(shot), y + gtk_widget_get_allocated_height(GTK_WIDGET(h.webView)));
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), step = gdk_pixbuf_get_n_channels(shot);
    std::set<std::uint32_t> seen;
    for (int row = std::max(0, y); row < bottom && seen.size() < 256; ++row)
        for (int col = std::max(0, x); col < right; ++col) {
            const guchar* p = pixels + static_cast<std::ptrdiff_t>(row) * stride + col * step;
            seen.insert(static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2]);
        }
    g_object_unref(shot);
    return static_cast<int>(seen.size());
}

void onSelfTest(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* h = static_cast<Host*>(data);
    char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    auto msg = json::parse(text ? text : "null");
    g_free(text);
    if (!msg || !msg->is_object()) return;
    if (msg->contains("log")) std::printf("%s\n", json::str(*msg, "log").c_str());
    if (msg->contains("mark")) {
        // Milliseconds since the program started, for the start-up benchmark.
        double ms = static_cast<double>(g_get_monotonic_time() - h->startedAt) / 1000.0;
        std::printf("mark %s %.1f\n", json::str(*msg, "mark").c_str(), ms);
    }
    std::fflush(stdout);
    if (msg->contains("screenshot") && h->options.shotsDir && h->webView) {
        std::string name = json::str(*msg, "screenshot");
        bool safe = !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
        if (safe) {
            auto* path = new std::string(*h->options.shotsDir + "/" + name + ".png");
            webkit_web_view_get_snapshot(h->webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                         nullptr, saveSnapshot, path);
        }
    }
    if (msg->contains("screen") && h->webView && h->window) {
        // What the display really shows, not what the web process drew: the whole window is read back
        // from the screen, saved for people to look at, and the page is told how many distinct colours
        // the web view's part holds (a view that never reached the display is one flat colour).
        std::string name = json::str(*msg, "screen");
        int colours = screenColours(*h, name);
        evaluate(*h, "window.__selftestScreen && window.__selftestScreen(" + std::to_string(colours) + ")");
    }
    // Ctrl+Z pressed as a person would, through the window's shortcuts (which reach Edit > Undo only
    // while that item is enabled).
    if (json::str(*msg, "keys") == "ctrl+z" && h->window)
        gtk_accel_groups_activate(G_OBJECT(h->window), GDK_KEY_z, GDK_CONTROL_MASK);
    if (json::boolean(*msg, "done")) {
        long long passed = json::integer(*msg, "passed"), failed = json::integer(*msg, "failed");
        std::printf("%lld passed, %lld failed\n", passed, failed);
        std::fflush(stdout);
        h->exitStatus = failed == 0 && passed > 0 ? 0 : 1;
        g_application_quit(G_APPLICATION(h->app));
    }
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* h = static_cast<Host*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !h->options.selfTest) return;
    std::ifstream in(*h->options.selfTest);
    std::stringstream script;
    script << in.rdbuf();
    webkit_web_view_evaluate_javascript(view, script.str().c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean selfTestTimeout(gpointer data) {
    auto* h = static_cast<Host*>(data);
    std::printf("0 passed, 1 failed (the self-test did not finish in time)\n");
    h->exitStatus = 1;
    g_application_quit(G_APPLICATION(h->app));
    return G_SOURCE_REMOVE;
}

// ---- drives coming and going ----

void onMountsChanged(GVolumeMonitor*, GMount*, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    if (!h.bridge) return;
    // The list runs system tools and reads the mount table, so it is made on the work queue.
    Bridge* bridge = h.bridge.get();
    bridge->post(Bridge::Queue::Work, [bridge] {
        // A plain job on the queue: nothing may escape it, or the whole program would end.
        try {
            bridge->emit("drives", Drives::list());
        } catch (...) {
        }
    });
}

// ---- menus ----

void emitOpen(Host& h, const char* name) {
    gtk_window_present(h.window);
    if (h.bridge) h.bridge->emit(name, Json{{"open", true}});
}

// Whether the last clean can be put back (some of its items still wait in the Trash) is read from the
// clean log, which can be large, so it is worked out on the work queue and `then` runs on the main thread.
void whenCleanKnown(Host& h, std::function<void(bool waiting)> then) {
    if (!h.bridge) return;
    h.bridge->post(Bridge::Queue::Work, [then = std::move(then)]() mutable {
        bool waiting = false;
        try {
            waiting = json::integer(SystemTools::lastClean(), "waiting") > 0;
        } catch (...) {
        }
        MainThread::post([then = std::move(then), waiting] {
            if (theHost) then(waiting);
        });
    });
}

void editCommand(Host& h, const char* command) {
    if (h.webView) webkit_web_view_execute_editing_command(h.webView, command);
}

// Undo undoes typing in the page when there is any; otherwise it puts back the last clean, if one waits.
// Decided when it is chosen, so the shortcut works whether or not the menu was opened first.
void onUndo(GtkMenuItem*, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    if (!h.webView) return;
    webkit_web_view_can_execute_editing_command(
        h.webView, WEBKIT_EDITING_COMMAND_UNDO, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer host) {
            auto& self = *static_cast<Host*>(host);
            if (webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
                editCommand(self, WEBKIT_EDITING_COMMAND_UNDO);
                return;
            }
            whenCleanKnown(self, [](bool waiting) {
                if (waiting) emitOpen(*theHost, "undoclean");
            });
        },
        &h);
}

void undoState(GObject* source, GAsyncResult* res, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    bool canUndo = webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
    whenCleanKnown(h, [canUndo](bool waiting) {
        Host& self = *theHost;
        gtk_menu_item_set_label(GTK_MENU_ITEM(self.undoItem), !canUndo && waiting ? "Undo Clean" : "Undo");
        // While the menu is open its items say what they would do; closed, Undo stays available to its
        // shortcut, which decides when chosen.
        if (self.editMenuOpen) gtk_widget_set_sensitive(self.undoItem, canUndo || waiting);
        gtk_widget_set_sensitive(self.putBackItem, waiting);
    });
}

void onEditMenuShown(GtkWidget*, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    h.editMenuOpen = true;
    if (!h.webView) return;
    webkit_web_view_can_execute_editing_command(h.webView, WEBKIT_EDITING_COMMAND_UNDO, nullptr, undoState, &h);
}

void onEditMenuHidden(GtkWidget*, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    h.editMenuOpen = false;
    gtk_widget_set_sensitive(h.undoItem, TRUE);
}

void openMail(Host& h, const char* to) {
    if (h.bridge) h.bridge->handle("openMail", Json{{"to", to}}, Reply([](bool, const Json&) {}));
}

GtkWidget* item(GtkWidget* menu, const char* label, GtkAccelGroup* accel, guint key, GdkModifierType mods,
                GCallback action, gpointer data) {
    GtkWidget* w = gtk_menu_item_new_with_mnemonic(label);
    if (key) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    if (action) g_signal_connect(w, "activate", action, data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    return w;
}

void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

GtkWidget* submenu(GtkWidget* bar, const char* title) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

template <auto Fn> void call(GtkMenuItem*, gpointer data) { Fn(*static_cast<Host*>(data)); }

void showAbout(Host& h) {
    static const char* credits[] = {"Support: support@larkspin.app", nullptr};
    gtk_show_about_dialog(h.window, "program-name", "Larkspin", "version", LARKSPIN_VERSION, "comments",
                          "Keeps this computer clean and safe. Every change can be undone.", "website",
                          "https://larkspin.app", "website-label", "larkspin.app", "authors", credits, nullptr);
}
void quit(Host& h) { g_application_quit(G_APPLICATION(h.app)); }
void minimize(Host& h) { gtk_window_iconify(h.window); }
void zoom(Host& h) {
    if (gtk_window_is_maximized(h.window))
        gtk_window_unmaximize(h.window);
    else
        gtk_window_maximize(h.window);
}
void closeWindow(Host& h) { gtk_window_close(h.window); }
void putBack(Host& h) { emitOpen(h, "undoclean"); }
void guide(Host& h) { emitOpen(h, "guide"); }
void shortcuts(Host& h) { emitOpen(h, "shortcuts"); }
void mailSupport(Host& h) { openMail(h, "support"); }
void mailBugs(Host& h) { openMail(h, "bugs"); }
void redo(Host& h) { editCommand(h, WEBKIT_EDITING_COMMAND_REDO); }
void cut(Host& h) { editCommand(h, WEBKIT_EDITING_COMMAND_CUT); }
void copy(Host& h) { editCommand(h, WEBKIT_EDITING_COMMAND_COPY); }
void paste(Host& h) { editCommand(h, WEBKIT_EDITING_COMMAND_PASTE); }
void selectAll(Host& h) { editCommand(h, WEBKIT_EDITING_COMMAND_SELECT_ALL); }

GtkWidget* buildMenus(Host& h, GtkAccelGroup* accel) {
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    const auto none = static_cast<GdkModifierType>(0);
    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app = submenu(bar, "_Larkspin");
    item(app, "About Larkspin", accel, 0, none, G_CALLBACK(call<showAbout>), &h);
    separator(app);
    item(app, "Hide Larkspin", accel, GDK_KEY_h, ctrl, G_CALLBACK(call<minimize>), &h);
    separator(app);
    item(app, "Quit Larkspin", accel, GDK_KEY_q, ctrl, G_CALLBACK(call<quit>), &h);

    GtkWidget* edit = submenu(bar, "_Edit");
    g_signal_connect(edit, "show", G_CALLBACK(onEditMenuShown), &h);
    g_signal_connect(edit, "hide", G_CALLBACK(onEditMenuHidden), &h);
    h.undoItem = item(edit, "Undo", accel, GDK_KEY_z, ctrl, G_CALLBACK(onUndo), &h);
    item(edit, "Redo", accel, GDK_KEY_z, ctrlShift, G_CALLBACK(call<redo>), &h);
    h.putBackItem = item(edit, "Put Back Last Clean", accel, 0, none, G_CALLBACK(call<putBack>), &h);
    separator(edit);
    item(edit, "Cut", accel, GDK_KEY_x, ctrl, G_CALLBACK(call<cut>), &h);
    item(edit, "Copy", accel, GDK_KEY_c, ctrl, G_CALLBACK(call<copy>), &h);
    item(edit, "Paste", accel, GDK_KEY_v, ctrl, G_CALLBACK(call<paste>), &h);
    item(edit, "Select All", accel, GDK_KEY_a, ctrl, G_CALLBACK(call<selectAll>), &h);

    GtkWidget* window = submenu(bar, "_Window");
    item(window, "Minimize", accel, GDK_KEY_m, ctrl, G_CALLBACK(call<minimize>), &h);
    item(window, "Zoom", accel, 0, none, G_CALLBACK(call<zoom>), &h);
    item(window, "Close", accel, GDK_KEY_w, ctrl, G_CALLBACK(call<closeWindow>), &h);

    GtkWidget* help = submenu(bar, "_Help");
    item(help, "Guide for This Page", accel, GDK_KEY_question, ctrlShift, G_CALLBACK(call<guide>), &h);
    item(help, "Keyboard Shortcuts", accel, 0, none, G_CALLBACK(call<shortcuts>), &h);
    separator(help);
    item(help, "Email Support…", accel, 0, none, G_CALLBACK(call<mailSupport>), &h);
    item(help, "Report a Bug…", accel, 0, none, G_CALLBACK(call<mailBugs>), &h);
    return bar;
}

// ---- window ----

void rememberFrame(Host& h) {
    if (!h.window || gtk_window_is_maximized(h.window)) return;
    int x = 0, y = 0, w = 0, hgt = 0;
    gtk_window_get_position(h.window, &x, &y);
    gtk_window_get_size(h.window, &w, &hgt);
    Store::write("window.json", Json{{"x", x}, {"y", y}, {"width", w}, {"height", hgt}});
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    rememberFrame(h);
    // With the menu-bar item on, the program keeps running and the window only hides; opening Larkspin
    // again brings it back.
    if (Store::boolean("menuBar", true) && !h.options.selfTest) {
        gtk_widget_hide(GTK_WIDGET(h.window));
        return TRUE;
    }
    return FALSE;
}

// The web content runs in WebKit's sandbox (bubblewrap namespaces and a system-call filter) wherever
// bubblewrap can make its namespaces. Where it cannot, WebKit would fail to start the page at all, so the
// page runs without it and the program says why on stderr. Must run before the first web process starts.
void sandboxWebContent(Host& h, WebKitWebContext* context) {
    auto unavailable = platform::linux_os::sandboxUnavailable();
    webkit_web_context_set_sandbox_enabled(context, unavailable ? FALSE : TRUE);
    if (unavailable)
        std::fprintf(stderr, "larkspin: the web content runs without WebKit's sandbox: %s\n", unavailable->c_str());
    else if (h.options.selfTest)
        std::fprintf(stderr, "larkspin: the web content runs in WebKit's sandbox\n");
}

void loadPage(GObject* source, GAsyncResult* res, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), res, &error);
    if (!filter) {
        if (error) g_error_free(error);
        refuse(h, "The network block for Larkspin's window couldn't be set up, so the window won't open.");
        return;
    }
    webkit_user_content_manager_add_filter(h.content, filter);
    webkit_user_content_filter_unref(filter);
    // Only now, with the block in place, does the page load.
    webkit_web_view_load_uri(h.webView, std::string(PageServer::pageURL).c_str());
}

void buildWindow(Host& h) {
    // 1. The data folder.
    Store::ensure();
    // 2. (Moving the program into an applications folder has no Linux counterpart here.)
    // 3. Read the sealing key now, so the keyring's unlock prompt (if any) comes before the window.
    (void)Integrity::key();

    // 5. The page's files, checked against the digests compiled in.
    h.pages = std::make_unique<PageServer>(h.options.resourcesDir, ResourceHashes::all());
    if (auto bad = h.pages->verify()) {
        refuse(h, *bad + " inside the app doesn't match the copy Larkspin was built with, so something changed it. "
                         "Rebuild Larkspin from source before using it.");
        return;
    }

    // 6. The web view: our scheme, no persistent data, no pop-ups.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    sandboxWebContent(h, context);
    webkit_web_context_register_uri_scheme(context, "larkspin", serveScheme, &h, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "larkspin");
    h.content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new_with_settings("javascript-can-open-windows-automatically", FALSE,
                                                                 "enable-developer-extras", FALSE,
                                                                 "enable-back-forward-navigation-gestures", FALSE,
                                                                 "enable-page-cache", FALSE, nullptr);
    if (h.drawInSoftware)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    h.webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             h.content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    g_object_add_weak_pointer(G_OBJECT(h.webView), reinterpret_cast<gpointer*>(&h.webView));
    g_signal_connect(h.webView, "decide-policy", G_CALLBACK(decidePolicy), &h);
    g_signal_connect(h.webView, "create", G_CALLBACK(refuseNewWindow), &h);
    g_signal_connect(h.webView, "load-changed", G_CALLBACK(onLoadChanged), &h);

    // The network block, compiled before anything loads; the page loads only once it is in place. The
    // compilation starts here so that it runs while the rest of the window is built.
    std::string filterDir = Store::path("content-filters");
    Store::ensure(filterDir);
    h.filterStore = webkit_user_content_filter_store_new(filterDir.c_str());
    GBytes* rules = g_bytes_new_static(kOfflineRules.data(), kOfflineRules.size());
    webkit_user_content_filter_store_save(h.filterStore, "larkspin-offline", rules, nullptr, loadPage, &h);
    g_bytes_unref(rules);

    // 7. The bridge: replies and events become calls of the page's two global functions.
    BridgeSink sink;
    sink.script = [&h](const std::string& script) { evaluate(h, script); };
    h.bridge = std::make_unique<Bridge>(std::move(sink));
    h.bridge->onAppearance = [&h](const std::string& mode) { applyAppearance(h, mode); };
    h.bridge->onSettingsChanged = [] {
        // The status item arrives with the menu-bar figures; nothing to refresh yet.
    };

    // 8. Drives mounted, unmounted or renamed while the window is open.
    GVolumeMonitor* monitor = g_volume_monitor_get();
    for (const char* signal : {"mount-added", "mount-removed", "mount-changed"})
        g_signal_connect(monitor, signal, G_CALLBACK(onMountsChanged), &h);

    // 9. The channel's name on the page's side.
    g_signal_connect(h.content, "script-message-received::native", G_CALLBACK(onMessage), &h);
    webkit_user_content_manager_register_script_message_handler(h.content, "native");
    if (h.options.selfTest) {
        // Test-only: a command that answers with as many tree-shaped rows as asked, so the benchmark can
        // time a large result crossing the channel without a disk that large.
        h.bridge->serve("benchRows", [](Bridge& bridge, const Json& args, const Reply& done) {
            long long count = std::clamp<long long>(Bridge::integer(args, "count", 0), 0, 1'000'000);
            bridge.submit(Bridge::Queue::Work, done, [count]() -> Result<Json> {
                // Made as the tree section makes its rows from the walk's.
                std::vector<scanwalk::Row> walked(static_cast<std::size_t>(count));
                for (long long i = 0; i < count; ++i)
                    walked[static_cast<std::size_t>(i)] = {"/home/user/Projects/folder-" + std::to_string(i) +
                                                               "/build/output",
                                                           (i % 997 + 50) * 100'000, static_cast<int>(i % 3)};
                Json rows = Json::array();
                Scanner::appendRows(walked, rows);
                return Json{{"rows", std::move(rows)}};
            });
        });
        g_signal_connect(h.content, "script-message-received::selftest", G_CALLBACK(onSelfTest), &h);
        webkit_user_content_manager_register_script_message_handler(h.content, "selftest");
    }

    // 10. The window.
    h.window = GTK_WINDOW(gtk_application_window_new(h.app));
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(h.window)), "larkspin");
    gtk_window_set_title(h.window, "Larkspin");
    GdkGeometry min{};
    min.min_width = 960;
    min.min_height = 640;
    gtk_window_set_geometry_hints(h.window, nullptr, &min, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(h.window, 1240, 820);
    gtk_window_set_position(h.window, GTK_WIN_POS_CENTER);
    if (auto frame = Store::read("window.json"); frame && frame->is_object()) {
        long long w = json::integer(*frame, "width"), ht = json::integer(*frame, "height");
        if (w >= 960 && ht >= 640 && w < 20000 && ht < 20000)
            gtk_window_set_default_size(h.window, static_cast<int>(w), static_cast<int>(ht));
        gtk_window_move(h.window, static_cast<int>(json::integer(*frame, "x")), static_cast<int>(json::integer(*frame, "y")));
    }
    g_signal_connect(h.window, "delete-event", G_CALLBACK(onDelete), &h);

    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(h.window, accel);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), buildMenus(h, accel), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(h.webView), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(h.window), box);
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &h.systemPrefersDark, nullptr);
    applyAppearance(h, Store::string("theme", "auto"));
    gtk_widget_show_all(GTK_WIDGET(h.window));
    gtk_window_present(h.window);

    if (h.options.selfTest)
        g_timeout_add_seconds(static_cast<guint>(h.options.selfTestTimeoutSeconds), selfTestTimeout, &h);
}

void onActivate(GtkApplication*, gpointer data) {
    auto& h = *static_cast<Host*>(data);
    if (h.started) {
        // Opening Larkspin again while it runs brings the window back.
        if (h.window) gtk_window_present(h.window);
        return;
    }
    h.started = true;
    // Replies and events produced on any thread reach the window through the GLib main loop.
    MainThread::install([](Job job) {
        auto* boxed = new Job(std::move(job));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<Job*>(p))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<Job*>(p); });
    });
    buildWindow(h);
}

} // namespace

int runWindowed(int argc, char** argv, const HostOptions& options) {
    Host h;
    h.options = options;
    h.startedAt = processStart;
    // GTK sets up OpenGL while it opens the display, so the choice is made before that; a GDK_GL the
    // user set themselves is left alone.
    h.drawInSoftware = !hasRenderNode() && !std::getenv("GDK_GL");
    if (h.drawInSoftware) g_setenv("GDK_GL", "disable", FALSE);
    theHost = &h;
    // A self-test run is its own instance, so it never hands over to a Larkspin already running.
    auto flags = options.selfTest ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    h.app = gtk_application_new("app.larkspin.Larkspin", flags);
    g_signal_connect(h.app, "activate", G_CALLBACK(onActivate), &h);
    // Our own arguments were read already; GTK gets only the program name.
    (void)argc;
    int status = g_application_run(G_APPLICATION(h.app), 1, argv);
    // The bridge drains its queues before the window goes; replies after this point are dropped.
    h.bridge.reset();
    g_object_unref(h.app);
    theHost = nullptr;
    return h.exitStatus != 0 ? h.exitStatus : status;
}

} // namespace larkspin::host
