/*
 * Constructs the application object and returns InitInstance's result as exit status.
 */
#include "trayprogram.h"

#include "cvelloryapp.h"

int RunTrayProgram(int& argc, char** argv)
{
    CVelloryApp app(argc, argv);
    return app.InitInstance();
}
