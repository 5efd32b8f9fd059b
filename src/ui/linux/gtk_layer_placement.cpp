#include "ui/linux/gtk_layer_placement.h"

#include "config/log.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

namespace krel {

bool waylandDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display);
}

bool placeOnLayer(GtkWindow* window, GdkMonitor* monitor, const LayerPlacement& placement) {
    if (!waylandDisplay()) return false;
    if (!gtk_layer_is_supported()) {
        static bool told = false;
        if (!told) {
            told = true;
            logLine("Wayland: der Compositor bietet keine Ebenen (wlr-layer-shell) – Hinweise und Overlay "
                    "platziert er selbst");
        }
        return false;
    }
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, placement.name);
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    if (monitor) gtk_layer_set_monitor(window, monitor);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, placement.top);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, placement.right);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, placement.bottom);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, placement.left);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, placement.marginTop);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_RIGHT, placement.marginRight);
    // Never pushes other surfaces aside.
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_layer_set_keyboard_mode(window, placement.keyboard ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                           : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    return true;
}

} // namespace krel
