/*
 * Builds one icon from four embedded PNG images, 16 to 256 pixels.
 */
#include "programicon.h"

QIcon ProgramIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/vellory/vellory-%1.png").arg(size), QSize(size, size));
    return icon;
}
