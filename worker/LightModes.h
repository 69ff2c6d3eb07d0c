// The eight light modes, a row each in the order of their numbers: the switch that chooses
// each (the switch with the same number) and its names, the Japanese one that the window's
// legend shows and its English translation. The command's help reads the rows; a test
// holds the window's legends, the translation, the manual pages, the README and the
// AppStream metadata against them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "Lumbus_trd.h"

struct LightMode {
    int32_t number;               // TLumtrd::Mode
    std::string_view switchName;  // "SW0": the switch that chooses it
    std::string_view japanese;    // the window's legend beside that switch
    std::string_view english;     // its translation
};

inline constexpr std::array<LightMode, 8> kLightModes{{
    {TLumtrd::ModeRotLeft, "SW0", "左へローテイト", "Rotate left"},
    {TLumtrd::ModeRotRight, "SW1", "右へローテイト", "Rotate right"},
    {TLumtrd::ModeLevelLeft, "SW2", "レベルメータ <<<", "Level meter <<<"},
    {TLumtrd::ModeLevelRight, "SW3", "レベルメータ >>>", "Level meter >>>"},
    {TLumtrd::ModeFlash, "SW4", "フラッシング", "Flashing"},
    {TLumtrd::ModeSweep, "SW5", "ナイトライダー", "Sweeping bar"},
    {TLumtrd::ModeWarp, "SW6", "ワープ", "Warp"},
    {TLumtrd::ModeStop, "SW7", "停止", "Stop"},
}};

// Row n is mode n, chosen by switch n.
static_assert([] {
    for (std::size_t n = 0; n < kLightModes.size(); ++n) {
        const LightMode& mode = kLightModes[n];
        if (mode.number != static_cast<int32_t>(n) || mode.switchName.size() != 3 ||
            mode.switchName.substr(0, 2) != "SW" ||
            mode.switchName[2] != static_cast<char>('0' + n)) {
            return false;
        }
    }
    return true;
}());
