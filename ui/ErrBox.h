// The message box in which TLumitf's failures are shown: the window sets it as the
// interface's onShowErr.
#pragma once

#include <string>

// The plain modal box: the application's title as caption, `text`, one OK button, centred
// on the screen. Returns when the user has closed it. UI thread only.
void ShowErrBox(const std::string& text);
