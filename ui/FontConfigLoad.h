// Fontconfig reads its configuration (some thirty files on Debian) once per process, the
// first time a text is measured; that takes a few milliseconds on the way to the first
// painted window. The program has it read on a thread of its own while the application
// object is built, and the window waits for that before it measures its first text.
#pragma once

namespace lumbus_fonts {

// Starts reading the configuration on a thread of its own, unless a read is under way.
// Call it on the main thread after the signal mask is set (the thread inherits it) and
// before the application object is made; nothing should use fontconfig until
// AwaitFontConfigLoad returns, as the thread makes its configuration the current one at its
// end. Without a thread (none could be started) Qt reads the configuration itself, as it
// does when this is never called.
void StartFontConfigLoad();

// Returns once the read started by StartFontConfigLoad has ended; at once when none was
// started. Main thread only, before Qt's first use of a font.
void AwaitFontConfigLoad();

}  // namespace lumbus_fonts
