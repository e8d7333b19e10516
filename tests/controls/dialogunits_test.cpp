/*
 * Checks the scaling of dialog-unit rectangles to pixels against worked cases, and that base units
 * taken from a font grow with its pixel size.
 */
#include "controls/dialogunits.h"

#include <gtest/gtest.h>

#include <QApplication>

TEST(DialogUnits, ConvertsByQuarterWidthAndEighthHeightRounded)
{
    struct Case {
        DialogBaseUnits base;
        QRect units;
        QRect pixels;
    };
    // Width and height are rounded by themselves: in the last case 76 * 11 / 8 = 104.5 gives 105,
    // while the difference of the rounded edges, 114 - 10, would give 104.
    const Case cases[] = {
        {{6, 13}, {263, 23, 50, 14}, {395, 37, 75, 23}},    // 394.5 and 37.375 rounded
        {{7, 16}, {1, 0, 189, 90}, {2, 0, 331, 180}}, // 1.75 -> 2, 330.75 -> 331
        {{8, 16}, {0, 0, 320, 183}, {0, 0, 640, 366}},
        {{5, 11}, {7, 7, 172, 76}, {9, 10, 215, 105}},      // 8.75, 9.625, 215, 104.5
    };
    for (const Case& c : cases)
        EXPECT_EQ(DialogUnitsToPixels(c.units, c.base), c.pixels) << c.units.x() << "," << c.units.y();
}

TEST(DialogUnits, BaseUnitsFollowTheFont)
{
    QFont small = QApplication::font();
    small.setPixelSize(10);
    QFont large = small;
    large.setPixelSize(20);
    const DialogBaseUnits a = BaseUnitsOf(small);
    const DialogBaseUnits b = BaseUnitsOf(large);
    EXPECT_GT(a.x, 0);
    EXPECT_GT(b.x, a.x);
    EXPECT_GT(b.y, a.y);
}
