// The floor of the window's first screen: a GTK window of the same size holding a WebKitGTK view
// of a bare page (a heading and a line of text), with no code of ours. It stays open until it
// is stopped; the bench watches the display to see when its first screen is drawn.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
                              "<body><h1>KIV</h1><p>Update \xc2\xb7 Create \xc2\xb7 Repair</p></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
