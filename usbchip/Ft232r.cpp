#include "Ft232r.h"

#include <algorithm>

namespace lumbus_usbchip {

namespace {

constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kRecipientMask = 0x1f;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint16_t kFeatureRemoteWakeup = 1;
constexpr uint16_t kLanguageUsEnglish = 0x0409;

constexpr uint8_t kConfigAttributes = 0xa0;  // bus-powered, remote wake-up
constexpr uint8_t kMaxPower = 0x2d;          // in 2 mA: 90 mA

constexpr uint8_t kBitModeAsync = 0x01;
constexpr uint8_t kBitModeSync = 0x04;
constexpr uint8_t kBitModeCbus = 0x20;

// The EEPROM's string area, in bytes: after the fixed part, before the checksum.
constexpr std::size_t kStringsStart = 0x18;
constexpr std::size_t kStringsEnd = 2 * kEepromWords - 2;

Answer Stall() {
    return {Outcome::Stall, {}};
}

Answer Done(std::vector<uint8_t> data, uint16_t length) {
    if (data.size() > length) {
        data.resize(length);
    }
    return {Outcome::Done, std::move(data)};
}

uint8_t Low(uint16_t word) {
    return static_cast<uint8_t>(word & 0xff);
}

uint8_t High(uint16_t word) {
    return static_cast<uint8_t>(word >> 8);
}

}  // namespace

Setup Setup::FromBytes(std::span<const uint8_t, 8> bytes) {
    Setup setup;
    setup.requestType = bytes[0];
    setup.request = bytes[1];
    setup.value = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    setup.index = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    setup.length = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    return setup;
}

std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    std::size_t i = 0;
    const std::size_t n = utf8.size();
    auto byte = [&utf8](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
    while (i < n) {
        const unsigned char lead = byte(i);
        std::size_t extra = 0;
        char32_t point = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xe0) == 0xc0) {
            extra = 1, point = lead & 0x1fu, least = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2, point = lead & 0x0fu, least = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3, point = lead & 0x07u, least = 0x10000;
        } else {
            out.push_back(u'\ufffd');
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken <= extra && i + taken < n && (byte(i + taken) & 0xc0) == 0x80) {
            point = point << 6 | (byte(i + taken) & 0x3fu);
            ++taken;
        }
        i += taken;
        if (taken <= extra || point < least || point > 0x10ffff ||
            (point >= 0xd800 && point <= 0xdfff)) {
            out.push_back(u'\ufffd');
        } else if (point >= 0x10000) {
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
    }
    return out;
}

std::vector<uint8_t> StringDescriptor(const std::u16string& text) {
    const std::size_t units = std::min<std::size_t>(text.size(), 126);  // 2 + 2 * 126 <= 255
    std::vector<uint8_t> descriptor{static_cast<uint8_t>(2 + 2 * units), kDescriptorString};
    for (std::size_t i = 0; i < units; ++i) {
        descriptor.push_back(static_cast<uint8_t>(text[i] & 0xff));
        descriptor.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
    return descriptor;
}

uint16_t EepromChecksum(std::span<const uint16_t> words) {
    // FTDI's: from 0xAAAA, each word but the last XORed in and the sum rotated left by one.
    uint16_t sum = 0xaaaa;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        sum = static_cast<uint16_t>(sum ^ words[i]);
        sum = static_cast<uint16_t>(sum << 1 | sum >> 15);
    }
    return sum;
}

std::array<uint16_t, kEepromWords> EepromImage(const ChipStrings& strings) {
    std::array<uint8_t, 2 * kEepromWords> bytes{};
    const uint8_t fixed[kStringsStart] = {
        0x00,
        0x40,  // 0x00: drive and driver options
        Low(kVendorId),
        High(kVendorId),  // 0x02
        Low(kProductId),
        High(kProductId),  // 0x04
        Low(kDeviceRelease),
        High(kDeviceRelease),  // 0x06
        kConfigAttributes,
        kMaxPower,  // 0x08
        0x08,
        0x00,  // 0x0a: serial number enabled; no inverted pins
        0x00,
        0x02,  // 0x0c: USB 2.00
        0,
        0,
        0,
        0,
        0,
        0,  // 0x0e: the strings' places, below
        0x23,
        0x10,
        0x05,
        0x00,  // 0x14: CBUS0..4 functions
    };
    std::copy(std::begin(fixed), std::end(fixed), bytes.begin());

    std::u16string manufacturer = Utf16(strings.manufacturer);
    std::u16string product = Utf16(strings.product);
    std::u16string serial = Utf16(strings.serial);
    // Each descriptor takes 2 bytes and 2 a unit; the product gives way first, then the
    // manufacturer, the serial last (the drivers open by it).
    constexpr std::size_t kUnits = (kStringsEnd - kStringsStart - 6) / 2;
    serial.resize(std::min(serial.size(), kUnits));
    manufacturer.resize(std::min(manufacturer.size(), kUnits - serial.size()));
    product.resize(std::min(product.size(), kUnits - serial.size() - manufacturer.size()));

    std::size_t at = kStringsStart;
    std::size_t place = 0x0e;
    for (const std::u16string* text : {&manufacturer, &product, &serial}) {
        const std::vector<uint8_t> descriptor = StringDescriptor(*text);
        bytes[place] = static_cast<uint8_t>(0x80 | at);  // an offset into the EEPROM
        bytes[place + 1] = static_cast<uint8_t>(descriptor.size());
        std::copy(descriptor.begin(), descriptor.end(), bytes.begin() + static_cast<long>(at));
        at += descriptor.size();
        place += 2;
    }

    std::array<uint16_t, kEepromWords> words{};
    for (std::size_t i = 0; i < kEepromWords; ++i) {
        words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    words[kEepromWords - 1] = EepromChecksum(words);
    return words;
}

Ft232r::Ft232r(const ChipStrings& strings, Uart& uart) : uart_(uart) {
    device_ = {18,
               kDescriptorDevice,
               0x00,
               0x02,  // USB 2.00
               0x00,
               0x00,
               0x00,  // class, subclass and protocol in the interface
               kControlPacketSize,
               Low(kVendorId),
               High(kVendorId),
               Low(kProductId),
               High(kProductId),
               Low(kDeviceRelease),
               High(kDeviceRelease),
               1,
               2,
               3,  // the strings: manufacturer, product, serial
               1};
    configurationDescriptor_ = {
        9,
        2,
        32,
        0,
        1,
        1,
        0,
        kConfigAttributes,
        kMaxPower,  // one interface, value 1
        9,
        4,
        0,
        0,
        2,
        0xff,
        0xff,
        0xff,
        2,  // vendor-specific, named by the product
        7,
        5,
        kBulkIn,
        0x02,
        Low(kPacketSize),
        High(kPacketSize),
        0,
        7,
        5,
        kBulkOut,
        0x02,
        Low(kPacketSize),
        High(kPacketSize),
        0,
    };
    strings_.push_back({4, kDescriptorString, Low(kLanguageUsEnglish), High(kLanguageUsEnglish)});
    for (const std::string* text : {&strings.manufacturer, &strings.product, &strings.serial}) {
        strings_.push_back(StringDescriptor(Utf16(*text)));
    }
    eeprom_ = EepromImage(strings);
}

bool Ft232r::HasEndpoint(uint8_t address) {
    return address == 0x00 || address == 0x80 || address == kBulkIn || address == kBulkOut;
}

bool Ft232r::Halted(uint8_t address) const {
    return (address == kBulkIn && inHalted_) || (address == kBulkOut && outHalted_);
}

std::chrono::milliseconds Ft232r::Latency() const {
    // 0 is taken as 1: the chip's timer counts in whole milliseconds.
    return std::chrono::milliseconds(std::max<int>(settings_.latencyMs, 1));
}

uint32_t Ft232r::BaudRate() const {
    if (!settings_.divisorSet) {
        return 0;
    }
    // 14 bits of the divisor of 3 MHz, 3 bits of its eighths (coded), bit 16 in the index.
    const uint32_t encoded = settings_.divisorValue | (uint32_t{settings_.divisorIndex} & 1) << 16;
    static constexpr uint32_t kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const uint32_t whole = encoded & 0x3fff;
    const uint32_t eighths = kEighths[encoded >> 14 & 7];
    if (whole == 0 && eighths == 0) {
        return 3'000'000;
    }
    if (whole == 1 && eighths == 0) {
        return 2'000'000;
    }
    const uint32_t divisor = whole * 8 + eighths;
    return (24'000'000 + divisor / 2) / divisor;
}

void Ft232r::BusReset() {
    address_ = 0;
    configuration_ = 0;
    remoteWakeup_ = false;
    inHalted_ = false;
    outHalted_ = false;
    settings_ = {};
    fifo_.clear();
    uart_.Reset();
}

Answer Ft232r::Control(const Setup& setup, std::span<const uint8_t> out) {
    (void)out;  // no request of this chip takes a data stage from the host
    switch (setup.requestType & kTypeMask) {
        case kTypeStandard:
            return Standard(setup);
        case kTypeVendor:
            return Vendor(setup);
        default:  // no class requests; the reserved type
            return Stall();
    }
}

Answer Ft232r::Descriptor(const Setup& setup) const {
    const uint8_t type = High(setup.value);
    const uint8_t index = Low(setup.value);
    if (type == kDescriptorDevice && index == 0) {
        return Done(device_, setup.length);
    }
    if (type == kDescriptorConfiguration && index == 0) {
        return Done(configurationDescriptor_, setup.length);
    }
    if (type == kDescriptorString && index < strings_.size()) {
        return Done(strings_[index], setup.length);
    }
    // Others (the device qualifier of a full-speed-only device among them) stall.
    return Stall();
}

Answer Ft232r::Standard(const Setup& setup) {
    const auto request = static_cast<Request>(setup.request);
    const bool in = setup.DeviceToHost();
    switch (setup.requestType & kRecipientMask) {
        case kRecipientDevice:
            switch (request) {
                case Request::GetStatus:
                    if (!in)
                        break;
                    return Done({static_cast<uint8_t>(remoteWakeup_ ? 2 : 0), 0}, setup.length);
                case Request::ClearFeature:
                case Request::SetFeature:
                    if (in || setup.value != kFeatureRemoteWakeup)
                        break;
                    remoteWakeup_ = request == Request::SetFeature;
                    return Done({}, 0);
                case Request::SetAddress:
                    if (in || setup.value > 127)
                        break;
                    address_ = static_cast<uint8_t>(setup.value);
                    return Done({}, 0);
                case Request::GetDescriptor:
                    if (!in)
                        break;
                    return Descriptor(setup);
                case Request::GetConfiguration:
                    if (!in)
                        break;
                    return Done({configuration_}, setup.length);
                case Request::SetConfiguration:
                    if (in || setup.value > 1)
                        break;
                    configuration_ = static_cast<uint8_t>(setup.value);
                    inHalted_ = false;
                    outHalted_ = false;
                    return Done({}, 0);
                default:
                    break;
            }
            return Stall();
        case kRecipientInterface:
            if (setup.index != 0 || !Configured()) {
                return Stall();
            }
            if (request == Request::GetStatus && in) {
                return Done({0, 0}, setup.length);
            }
            if (request == Request::GetInterface && in) {
                return Done({0}, setup.length);
            }
            if (request == Request::SetInterface && !in && setup.value == 0) {
                inHalted_ = false;
                outHalted_ = false;
                return Done({}, 0);
            }
            return Stall();
        case kRecipientEndpoint: {
            const uint8_t endpoint = Low(setup.index);
            if (High(setup.index) != 0 || !HasEndpoint(endpoint) ||
                ((endpoint & 0x0f) != 0 && !Configured())) {
                return Stall();
            }
            if (request == Request::GetStatus && in) {
                return Done({static_cast<uint8_t>(Halted(endpoint) ? 1 : 0), 0}, setup.length);
            }
            if ((request == Request::ClearFeature || request == Request::SetFeature) && !in &&
                setup.value == kFeatureEndpointHalt) {
                const bool halt = request == Request::SetFeature;
                if (endpoint == kBulkIn) {
                    inHalted_ = halt;
                } else if (endpoint == kBulkOut) {
                    outHalted_ = halt;
                }
                return Done({}, 0);
            }
            return Stall();
        }
        default:
            return Stall();
    }
}

uint8_t Ft232r::Pins() const {
    if (settings_.bitMode == kBitModeAsync || settings_.bitMode == kBitModeSync) {
        // Outputs read what was written; inputs their pull-ups.
        return static_cast<uint8_t>((settings_.pinsOut & settings_.bitMask) | ~settings_.bitMask);
    }
    if (settings_.bitMode == kBitModeCbus) {
        const uint8_t directions = settings_.cbus >> 4;
        return static_cast<uint8_t>(((settings_.cbus & directions) | ~directions) & 0x0f);
    }
    // UART: TXD and RXD idle high, RTS# and DTR# as set (active low), CTS#, DSR#, DCD# and
    // RI# not asserted.
    uint8_t pins = 0xff;
    if (settings_.rts)
        pins &= static_cast<uint8_t>(~0x04);
    if (settings_.dtr)
        pins &= static_cast<uint8_t>(~0x10);
    return pins;
}

Answer Ft232r::Vendor(const Setup& setup) {
    const bool in = setup.DeviceToHost();
    const auto request = static_cast<VendorRequest>(setup.request);
    const bool reads = request == VendorRequest::PollModemStatus ||
                       request == VendorRequest::GetLatencyTimer ||
                       request == VendorRequest::ReadPins || request == VendorRequest::ReadEeprom;
    if (in != reads) {
        return Stall();
    }
    switch (request) {
        case VendorRequest::Reset:
            if (setup.value == kResetSio) {
                fifo_.clear();
                uart_.Reset();
            } else if (setup.value == kPurgeToBoard) {
                uart_.Purge(false);
            } else if (setup.value == kPurgeToHost) {
                fifo_.clear();
                uart_.Purge(true);
            } else {
                return Stall();
            }
            return Done({}, 0);
        case VendorRequest::ModemControl:
            // Bits 8 and 9 say which of DTR (bit 0) and RTS (bit 1) to set.
            if ((setup.value & 0x0100) != 0)
                settings_.dtr = (setup.value & 0x01) != 0;
            if ((setup.value & 0x0200) != 0)
                settings_.rts = (setup.value & 0x02) != 0;
            return Done({}, 0);
        case VendorRequest::FlowControl:
            settings_.flowControl = High(setup.index);
            return Done({}, 0);
        case VendorRequest::BaudRate:
            settings_.divisorValue = setup.value;
            settings_.divisorIndex = setup.index;
            settings_.divisorSet = true;
            return Done({}, 0);
        case VendorRequest::DataCharacteristics:
            settings_.dataCharacteristics = setup.value;
            return Done({}, 0);
        case VendorRequest::PollModemStatus:
            return Done({kModemStatus, kLineStatus}, setup.length);
        case VendorRequest::EventChar:
            settings_.eventChar = setup.value;
            return Done({}, 0);
        case VendorRequest::ErrorChar:
            settings_.errorChar = setup.value;
            return Done({}, 0);
        case VendorRequest::SetLatencyTimer:
            settings_.latencyMs = Low(setup.value);
            return Done({}, 0);
        case VendorRequest::GetLatencyTimer:
            return Done({settings_.latencyMs}, setup.length);
        case VendorRequest::SetBitMode:
            settings_.bitMask = Low(setup.value);
            settings_.bitMode = High(setup.value);
            if (settings_.bitMode == kBitModeCbus) {
                settings_.cbus = settings_.bitMask;
            }
            return Done({}, 0);
        case VendorRequest::ReadPins:
            return Done({Pins()}, setup.length);
        case VendorRequest::ReadEeprom: {
            const uint16_t word = EepromWord(setup.index);
            return Done({Low(word), High(word)}, setup.length);
        }
        case VendorRequest::WriteEeprom:
            eeprom_[setup.index % kEepromWords] = setup.value;
            return Done({}, 0);
        case VendorRequest::EraseEeprom:
            return Done({}, 0);  // the FT232R's EEPROM is internal and cannot be erased
    }
    return Stall();
}

Answer Ft232r::BulkOut(std::span<const uint8_t> data) {
    if (!Configured() || outHalted_) {
        return Stall();
    }
    if (settings_.bitMode == kBitModeAsync || settings_.bitMode == kBitModeSync) {
        // Bit-bang: each byte drives the outputs; nothing goes to the board. Synchronous
        // mode reads the pins back for each byte.
        for (const uint8_t byte : data) {
            settings_.pinsOut = byte;
            if (settings_.bitMode == kBitModeSync) {
                fifo_.push_back(Pins());
            }
        }
        return Done({}, 0);
    }
    if (!data.empty()) {
        uart_.Transmit(data);
    }
    return Done({}, 0);
}

std::optional<Answer> Ft232r::BulkIn(std::size_t length, Clock::time_point now) {
    if (!Configured() || inHalted_) {
        return Stall();
    }
    if (fifo_.empty() && now < InDue()) {
        return std::nullopt;
    }
    if (length < kStatusBytes) {
        return Answer{Outcome::Overflow, {}};
    }
    std::vector<uint8_t> data;
    while (data.size() + kStatusBytes <= length) {
        const std::size_t room = std::min(kPacketData, length - data.size() - kStatusBytes);
        const std::size_t n = std::min(room, fifo_.size());
        data.push_back(kModemStatus);
        data.push_back(kLineStatus);
        data.insert(data.end(), fifo_.begin(), fifo_.begin() + static_cast<long>(n));
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(n));
        if (n < kPacketData || fifo_.empty()) {
            break;  // a short packet, or nothing left for another
        }
    }
    lastIn_ = now;
    return Answer{Outcome::Done, std::move(data)};
}

void Ft232r::Receive(std::span<const uint8_t> bytes) {
    fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
}

}  // namespace lumbus_usbchip
