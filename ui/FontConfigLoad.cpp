#include "FontConfigLoad.h"

#include <fontconfig/fontconfig.h>

#include <system_error>
#include <thread>

namespace lumbus_fonts {

namespace {

// Main thread only. A read never waited for is joined as the program exits.
std::jthread& Loader() {
    static std::jthread loader;
    return loader;
}

}  // namespace

void StartFontConfigLoad() {
    std::jthread& loader = Loader();
    if (loader.joinable()) {
        return;
    }
    try {
        // FcInit makes the configuration current for the process: Qt's own FcInit later
        // finds it loaded.
        loader = std::jthread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread: Qt reads the configuration when it first needs it.
    }
}

void AwaitFontConfigLoad() {
    std::jthread& loader = Loader();
    if (loader.joinable()) {
        loader.join();
    }
}

}  // namespace lumbus_fonts
