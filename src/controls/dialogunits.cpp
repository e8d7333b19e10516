/*
 * Converts dialog units to pixels by a font's measurements. BaseUnitsOf supplies the base that the
 * conversions scale by.
 */
#include "dialogunits.h"

#include <QFontMetrics>

namespace {

// a * b / c rounded half away from zero, for the non-negative values layouts use.
int MulDiv(int a, int b, int c)
{
    // The product is taken in 64 bits so that it cannot overflow int.
    const long long p = static_cast<long long>(a) * b;
    // 7 * 6 / 4 is 10.5: (84 + 4) / 8 gives 11.
    return static_cast<int>(p >= 0 ? (2 * p + c) / (2 * c) : -((-2 * p + c) / (2 * c)));
}

} // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font)
{
    const QFontMetrics fm(font);
    const int letters =
        fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halving after adding one rounds the mean: 338 / 26 = 13, (13 + 1) / 2 = 7 for 6.5.
    return {(letters / 26 + 1) / 2, fm.height()};
}

int DialogUnitsToPixelsX(int units, DialogBaseUnits base) { return MulDiv(units, base.x, 4); }
int DialogUnitsToPixelsY(int units, DialogBaseUnits base) { return MulDiv(units, base.y, 8); }

QRect DialogUnitsToPixels(const QRect& units, DialogBaseUnits base)
{
    return {DialogUnitsToPixelsX(units.x(), base), DialogUnitsToPixelsY(units.y(), base),
            DialogUnitsToPixelsX(units.width(), base), DialogUnitsToPixelsY(units.height(), base)};
}
