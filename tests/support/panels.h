// The LED and switch panels of the main window, and the frame they show.
#pragma once

#include <QColor>
#include <QString>
#include <array>
#include <cstdint>
#include <vector>

#include "Panel.h"

namespace test_support {

// LED0 ... LED7 and SW0 ... SW7 of a window: panel n stands for bit n.
struct Panels {
    std::array<TPanel*, 8> led{};
    std::array<TPanel*, 8> sw{};

    explicit Panels(const QWidget& window) {
        for (int n = 0; n < 8; ++n) {
            const auto i = static_cast<size_t>(n);
            led[i] = window.findChild<TPanel*>(QStringLiteral("LED%1").arg(n));
            sw[i] = window.findChild<TPanel*>(QStringLiteral("SW%1").arg(n));
        }
    }
    std::vector<TPanel*> All() const {
        std::vector<TPanel*> all(led.begin(), led.end());
        all.insert(all.end(), sw.begin(), sw.end());
        return all;
    }
};

// A frame as Shown() gives it: the LED byte and the pressed-switch bits in hex, "81/04".
inline QString FrameText(uint8_t led, uint8_t sw) {
    return QStringLiteral("%1/%2")
        .arg(led, 2, 16, QLatin1Char('0'))
        .arg(sw, 2, 16, QLatin1Char('0'))
        .toUpper();
}

// The frame the panels show: an LED panel is lit in fuchsia or unlit in button face, its
// inner bevel always lowered; a switch panel is pressed in money green with a lowered
// inner bevel or released in button face with none. A panel in any other state is named
// instead of the frame.
inline QString Shown(const Panels& panels) {
    const QColor face = TPanel::ButtonFace();
    uint8_t led = 0;
    uint8_t sw = 0;
    for (size_t n = 0; n < 8; ++n) {
        const TPanel* l = panels.led[n];
        const TPanel* s = panels.sw[n];
        const bool lit = l->color() == QColor(0xFF, 0x00, 0xFF);
        if ((!lit && l->color() != face) || l->bevelInner() != TPanel::bvLowered) {
            return l->objectName();
        }
        const bool pressed = s->color() == QColor(0xC0, 0xDC, 0xC0);
        if ((!pressed && s->color() != face) ||
            s->bevelInner() != (pressed ? TPanel::bvLowered : TPanel::bvNone)) {
            return s->objectName();
        }
        led = static_cast<uint8_t>(led | (lit ? 1u << n : 0u));
        sw = static_cast<uint8_t>(sw | (pressed ? 1u << n : 0u));
    }
    return FrameText(led, sw);
}

}  // namespace test_support
