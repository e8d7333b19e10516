// Opens the address given as its argument in the browser, as the hyperlink does; prints the
// message box's text and exits 1 when that fails.
#include "controls/browserlaunch.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const OpenUrlResult result = OpenUrlInBrowser(QString::fromLocal8Bit(argv[1]));
    if (result.Succeeded())
        return 0;
    std::puts(OpenErrorText(result).toUtf8().constData());
    return 1;
}
