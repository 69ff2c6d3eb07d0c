// Lumbus Demo: the application object, the main window, the event loop.
#include <memory>

#include "Application.h"
#include "FontConfigLoad.h"
#include "Main_Form.h"
#include "Translation.h"
#include "ending_signals.h"

int main(int argc, char** argv) {
    // Before the application object starts any thread.
    lumbus_posix::EndingSignals ending("lumbus-demo");
    // The font configuration is read meanwhile; the window waits for it.
    lumbus_fonts::StartFontConfigLoad();
    TApplication app(argc, argv);
    // Before the window is built: its layout takes its texts in the user's language.
    lumbus_translation::InstallTranslation(&app);
    std::unique_ptr<TMainForm> form;
    TApplication::Guarded([&form, &ending] {
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
        ending.Watch([&form] { TApplication::EndLikeTheCloseBox(form.get()); });
        form->show();
        TApplication::exec();  // until the window closes
    });
    // The window is destroyed as the program ends: its destroy handler ends the worker and
    // then releases the module.
    form.reset();
    MainForm = nullptr;
    return 0;
}
