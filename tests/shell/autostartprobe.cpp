// Runs UpdateRunEntry() as the program would after an Apply, from wherever this executable was
// copied. When $VELLORY_PROBE_RECORD names a file, it writes its own path, its working
// directory and its arguments into it instead, one per line, so that a test can see how an autostart entry started it.

#include "shell/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString record = qEnvironmentVariable("VELLORY_PROBE_RECORD");
    if (!record.isEmpty()) {
        QFile f(record);
        if (f.open(QIODevice::WriteOnly))
            f.write((QCoreApplication::applicationFilePath() + u'\n' + QDir::currentPath() + u'\n'
                     + QCoreApplication::arguments().mid(1).join(u'\n') + u'\n')
                        .toUtf8());
        return 0;
    }
    UpdateRunEntry();
    return 0;
}
