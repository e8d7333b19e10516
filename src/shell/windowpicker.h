#pragma once

#include <QString>

// The window a user points at: the pointer is grabbed (a crosshair) until the next click, and
// the clicked top-level window's WM_CLASS class name is taken (from the window itself or, for
// a window manager's frame, the first window inside it that carries one). A click on the
// desktop, no click within `timeoutMs`, a pointer another program holds, no X display or a
// Wayland session give an empty name and the reason in *error.
QString PickWindowClass(int timeoutMs, QString* error);
