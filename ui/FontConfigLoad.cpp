#include "FontConfigLoad.h"

#include <fontconfig/fontconfig.h>
#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace lumbus_fonts {

namespace {

// Main thread only. A read never waited for is joined as the program exits.
std::jthread& Loader() {
    static std::jthread loader;
    return loader;
}

// What FcInit does, less its second pass: after the configuration, FcInit reads every
// template file of the system's configuration folder as well (on Debian 12 some forty more
// files, two fifths of FcInit's work), only to describe them to fc-conflist, adding no rule,
// font or folder. Made current, the configuration is the one FcInit would
// have made: Qt's own FcInit finds it. Where any step fails, or the configuration names no
// cache folder (FcInit then adds the default ones), FcInit does it all its own way; so it
// does for `debugged` (FC_DEBUG set: only FcInit turns fontconfig's debugging output on).
void LoadConfiguration(bool debugged) {
    FcConfig* config = debugged ? nullptr : FcConfigCreate();
    bool current = false;
    if (config != nullptr && FcConfigParseAndLoad(config, nullptr, FcTrue) == FcTrue) {
        FcStrList* cacheFolders = FcConfigGetCacheDirs(config);
        const bool cached = cacheFolders != nullptr && FcStrListNext(cacheFolders) != nullptr;
        if (cacheFolders != nullptr) {
            FcStrListDone(cacheFolders);
        }
        // FcConfigSetCurrent takes a reference of its own.
        current =
            cached && FcConfigBuildFonts(config) == FcTrue && FcConfigSetCurrent(config) == FcTrue;
    }
    if (config != nullptr) {
        FcConfigDestroy(config);
    }
    if (!current) {
        FcInit();
    }
}

// Keeps the read off the CPU that the caller runs on, where the process may use another: a
// new thread is often placed on its creator's CPU, and the two then take turns there (the
// read and the application object's construction one after the other, not side by side)
// until the scheduler's next balancing moves one of them, a tick later (4 ms at 250 Hz).
// Only a hint: where it cannot be given, the thread stays where the scheduler put it.
void KeepOffCallersCpu(std::jthread& thread) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return;
    }
    const auto own = static_cast<size_t>(cpu);
    if (!CPU_ISSET(own, &allowed) || CPU_COUNT(&allowed) < 2) {
        return;
    }
    CPU_CLR(own, &allowed);
    (void)pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
}

}  // namespace

void StartFontConfigLoad() {
    std::jthread& loader = Loader();
    if (loader.joinable()) {
        return;
    }
    try {
        loader = std::jthread(LoadConfiguration, std::getenv("FC_DEBUG") != nullptr);
        KeepOffCallersCpu(loader);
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
