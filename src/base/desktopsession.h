#pragma once

// True when the desktop session is a Wayland one (XDG_SESSION_TYPE says so, or WAYLAND_DISPLAY
// is set): there a program can neither find nor move another program's windows, nor place its
// own, so the mail client's window is left alone and the popup's text goes to the desktop's
// notifications instead.
bool IsWaylandSession();
