#pragma once

#include <QFont>
#include <QRect>

// Window layouts are written in dialog units, as the templates they come from: a horizontal
// unit is a quarter of the font's average character width, a vertical unit an eighth of its
// character height. Converting by the font keeps a layout in proportion to its text.
struct DialogBaseUnits {
    int x = 0;   // average character width in pixels
    int y = 0;   // character height in pixels
};

// The base units of a font: the mean advance of the 52 Latin letters, rounded, and the line
// height.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Dialog units to pixels, each coordinate rounded to the nearest pixel.
int DialogUnitsToPixelsX(int units, DialogBaseUnits base);
int DialogUnitsToPixelsY(int units, DialogBaseUnits base);
QRect DialogUnitsToPixels(const QRect& units, DialogBaseUnits base);
