// The least a program of Larkspin's kind does before its page shows an answer from native code: a GTK
// window, an ephemeral web context, a web view with a scheme of its own serving a small index.html and
// script from memory, and a "native" message handler. The page posts hello when it loads, the program
// answers through evaluate_javascript, the page draws the answer and marks one animation frame later.
// It draws the way the desktop program does on a machine without a graphics render node (GTK's OpenGL
// off, WebKit's hardware acceleration never), so the two differ only in what Larkspin adds. The start
// benchmark (run.sh) runs both side by side; this program is not part of the test suite.
//
// Prints "mark hello <ms since the program's start> <CLOCK_MONOTONIC in µs>" and quits.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gint64 started;

// Taken while the program is set up, before main runs, as Larkspin takes its own.
__attribute__((constructor)) static void takeStart(void) { started = g_get_monotonic_time(); }

static const char kIndex[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title>"
    "<script src=\"app.js\" defer></script></head>"
    "<body><p id=\"reply\">waiting</p></body></html>";

// The reply is drawn, then one animation frame later (once the frame holding it is laid out and painted)
// the page marks, the same way bench.js marks Larkspin's page.
static const char kScript[] =
    "window.__reply = (text) => {\n"
    "  document.getElementById('reply').textContent = text;\n"
    "  requestAnimationFrame(() => setTimeout(() =>\n"
    "    window.webkit.messageHandlers.native.postMessage({ mark: 'hello' }), 0));\n"
    "};\n"
    "window.webkit.messageHandlers.native.postMessage({ hello: true });\n";

static gboolean hasRenderNode(void) {
    DIR* dir = opendir("/dev/dri");
    if (!dir) return FALSE;
    gboolean found = FALSE;
    struct dirent* entry;
    while ((entry = readdir(dir)))
        if (strncmp(entry->d_name, "renderD", 7) == 0) {
            found = TRUE;
            break;
        }
    closedir(dir);
    return found;
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* body = NULL;
    const char* type = NULL;
    if (path && strcmp(path, "/index.html") == 0) {
        body = kIndex;
        type = "text/html";
    } else if (path && strcmp(path, "/app.js") == 0) {
        body = kScript;
        type = "text/javascript";
    }
    if (!body) {
        GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)strlen(body), NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(body), type);
    g_object_unref(stream);
}

static void onMessage(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
    (void)content;
    WebKitWebView* view = data;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_object_has_property(value, "hello")) {
        static const char reply[] = "window.__reply('hello from native code')";
        webkit_web_view_evaluate_javascript(view, reply, -1, NULL, NULL, NULL, NULL, NULL);
    } else if (jsc_value_object_has_property(value, "mark")) {
        gint64 now = g_get_monotonic_time();
        printf("mark hello %.1f %lld\n", (double)(now - started) / 1000.0, (long long)now);
        fflush(stdout);
        gtk_main_quit();
    }
}

static gboolean giveUp(gpointer data) {
    (void)data;
    fprintf(stderr, "floor: the page did not answer in time\n");
    exit(1);
}

int main(int argc, char** argv) {
    gboolean software = !hasRenderNode() && !getenv("GDK_GL");
    if (software) g_setenv("GDK_GL", "disable", FALSE);
    gtk_init(&argc, &argv);

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                       "user-content-manager", content, "settings", settings, NULL));
    g_object_unref(settings);
    g_object_unref(context);
    g_signal_connect(content, "script-message-received::native", G_CALLBACK(onMessage), view);
    webkit_user_content_manager_register_script_message_handler(content, "native");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1240, 820);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "floor://app/index.html");

    g_timeout_add_seconds(60, giveUp, NULL);
    gtk_main();
    return 0;
}
