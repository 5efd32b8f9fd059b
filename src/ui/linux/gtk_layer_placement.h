#pragma once
// Our windows on a Wayland display without X11: there a program cannot place
// its own windows, and a notice or the overlay would become an ordinary
// window that the compositor lays out and focuses (or, as a popup without a
// parent, not be shown at all). Where the compositor offers layers
// (wlroots desktops, KDE), they go on its overlay layer instead, above
// every window, placed by their edges.

#include <gtk/gtk.h>

namespace krel {

struct LayerPlacement {
    const char* name = "";    // the surface's namespace, for the compositor's rules
    bool top = false, right = false, bottom = false, left = false; // anchored edges
    int marginTop = 0, marginRight = 0; // logical pixels from the anchored edges
    bool keyboard = false; // takes the keyboard when the user turns to it
};

// True when the default display is Wayland's: a window can place itself
// only through placeOnLayer.
bool waylandDisplay();

// Makes `window` (a toplevel, not yet realized) a surface of the overlay
// layer on `monitor` (null: the compositor's choice). False, with the
// window untouched, where the display is not Wayland's or the compositor
// offers no layers.
bool placeOnLayer(GtkWindow* window, GdkMonitor* monitor, const LayerPlacement& placement);

} // namespace krel
