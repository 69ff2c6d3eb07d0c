// Starts as the programs start (an application object, then the loader) and prints the
// translation of "終了" as the window would show it: the loader's choice in a real
// process, from the environment that the test gives it.
#include <QCoreApplication>
#include <cstdio>

#include "Translation.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    lumbus_translation::InstallTranslation(&app);
    std::fputs(QCoreApplication::translate("TMainForm", "終了").toUtf8().constData(), stdout);
    return 0;
}
