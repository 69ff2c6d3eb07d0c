// The module's chip as a USB host sees it: an FT232R (FTDI's USB UART) at full speed, with
// its descriptors, its EEPROM and the vendor requests that FTDI's drivers, libftdi and
// Linux's ftdi_sio send, written from FTDI's data sheet and application notes. The chip's
// serial side is the module's board (Uart): what bulk OUT carries goes there, and what the
// board sends back waits in the chip's receive FIFO for bulk IN.
//
// Plain code with no threads and no clock of its own: the caller owns it, calls it from one
// thread, and says what time it is.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumbus_usbchip {

using Clock = std::chrono::steady_clock;

inline constexpr uint16_t kVendorId = 0x0403;
inline constexpr uint16_t kProductId = 0x6001;
inline constexpr uint16_t kDeviceRelease = 0x0600;  // bcdDevice: an FT232R
inline constexpr uint8_t kBulkIn = 0x81;
inline constexpr uint8_t kBulkOut = 0x02;
inline constexpr uint8_t kControlPacketSize = 8;  // bMaxPacketSize0
inline constexpr std::size_t kPacketSize = 64;    // both bulk endpoints
inline constexpr std::size_t kStatusBytes = 2;    // at the start of every bulk IN packet
inline constexpr std::size_t kPacketData = kPacketSize - kStatusBytes;
inline constexpr uint8_t kModemStatus = 0x01;  // no modem line asserted (bit 0 always set)
inline constexpr uint8_t kLineStatus = 0x60;   // transmitter holding and shift registers empty
inline constexpr std::chrono::milliseconds kDefaultLatency{16};
inline constexpr std::size_t kEepromWords = 64;
// What the module's chip says it is made by, in its string descriptor and its EEPROM.
inline constexpr char kManufacturer[] = "FTDI";

// The standard requests and the vendor requests of FTDI's chips, by number.
enum class Request : uint8_t {
    GetStatus = 0x00,
    ClearFeature = 0x01,
    SetFeature = 0x03,
    SetAddress = 0x05,
    GetDescriptor = 0x06,
    SetDescriptor = 0x07,
    GetConfiguration = 0x08,
    SetConfiguration = 0x09,
    GetInterface = 0x0a,
    SetInterface = 0x0b,
    SynchFrame = 0x0c,
};
enum class VendorRequest : uint8_t {
    Reset = 0x00,
    ModemControl = 0x01,
    FlowControl = 0x02,
    BaudRate = 0x03,
    DataCharacteristics = 0x04,
    PollModemStatus = 0x05,
    EventChar = 0x06,
    ErrorChar = 0x07,
    SetLatencyTimer = 0x09,
    GetLatencyTimer = 0x0a,
    SetBitMode = 0x0b,
    ReadPins = 0x0c,
    ReadEeprom = 0x90,
    WriteEeprom = 0x91,
    EraseEeprom = 0x92,
};
// Reset's values.
inline constexpr uint16_t kResetSio = 0;
inline constexpr uint16_t kPurgeToBoard = 1;  // what waits to go out of TXD (libftdi's tcoflush)
inline constexpr uint16_t kPurgeToHost = 2;   // what waits for bulk IN (libftdi's tciflush)

// The eight bytes of a control transfer's setup stage.
struct Setup {
    uint8_t requestType = 0;  // bit 7: device to host; bits 6..5: standard, class, vendor
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    static Setup FromBytes(std::span<const uint8_t, 8> bytes);
    bool DeviceToHost() const { return (requestType & 0x80) != 0; }
};

// A transfer's outcome as the host sees it.
enum class Outcome {
    Done,      // completed; an IN transfer with `data`
    Stall,     // the endpoint answered STALL
    Overflow,  // the host's buffer was smaller than the packet the chip sent (babble)
};

struct Answer {
    Outcome outcome = Outcome::Done;
    std::vector<uint8_t> data;  // IN: what the chip sent, at most the length asked for
};

// The chip's serial side: the module's board. Called from the chip's caller's thread, from
// within the call that caused it.
class Uart {
public:
    virtual ~Uart() = default;
    // Bytes written to bulk OUT, as they leave TXD (UART mode only).
    virtual void Transmit(std::span<const uint8_t> bytes) = 0;
    // A purge: what has not gone to the board yet is dropped; `toHost` also what the board
    // sent that the host has not read (the chip has already cleared its own FIFO).
    virtual void Purge(bool toHost) = 0;
    // The chip's serial side was reset (the SIO reset request, or a USB bus reset).
    virtual void Reset() = 0;
};

// The strings of the chip's descriptors and EEPROM, in UTF-8.
struct ChipStrings {
    std::string manufacturer = kManufacturer;
    std::string product;  // the module's description
    std::string serial;   // the module's serial
};

// UTF-16 code units of `utf8`; a malformed sequence becomes U+FFFD.
std::u16string Utf16(const std::string& utf8);
// A string descriptor of `text`, cut to the 255 bytes that one can hold.
std::vector<uint8_t> StringDescriptor(const std::u16string& text);
// The FT232R's EEPROM for these strings: its fixed part, the three string descriptors from
// byte 0x18 on (the product's cut first where they do not fit) and the checksum in the
// last word.
std::array<uint16_t, kEepromWords> EepromImage(const ChipStrings& strings);
// The checksum that the last word of an EEPROM image holds.
uint16_t EepromChecksum(std::span<const uint16_t> words);

class Ft232r {
public:
    Ft232r(const ChipStrings& strings, Uart& uart);

    // A control transfer on endpoint 0; `out` is its data stage from the host (OUT
    // requests). IN answers are cut to setup.length.
    Answer Control(const Setup& setup, std::span<const uint8_t> out = {});
    // A bulk OUT transfer on 0x02.
    Answer BulkOut(std::span<const uint8_t> data);
    // A bulk IN transfer on 0x81 of at most `length` bytes, as of `now`: nothing while the
    // chip has no data and its latency timer has not run out since its last IN packet;
    // else 64-byte packets, each with the two status bytes first, until the FIFO or
    // `length` runs out (the last packet short).
    std::optional<Answer> BulkIn(std::size_t length, Clock::time_point now);
    // When a bulk IN that finds no data gets its status packet.
    Clock::time_point InDue() const { return lastIn_ + Latency(); }

    // The board's bytes for the host: into the receive FIFO.
    void Receive(std::span<const uint8_t> bytes);
    std::size_t Queued() const { return fifo_.size(); }

    // Back to the state after power-on: unaddressed, unconfigured, every setting its
    // default, the FIFO empty (a USB bus reset).
    void BusReset();

    // Whether an endpoint with this address exists (0x00 and 0x80 are the control pipe).
    static bool HasEndpoint(uint8_t address);
    bool Configured() const { return configuration_ != 0; }
    bool Halted(uint8_t address) const;

    // What the host has set, for tests and the module's trace of the chip.
    std::chrono::milliseconds Latency() const;
    uint32_t BaudRate() const;  // from the divisor; 0 when none was set
    uint8_t BitMode() const { return settings_.bitMode; }
    uint16_t DataCharacteristics() const { return settings_.dataCharacteristics; }
    uint8_t FlowControl() const { return static_cast<uint8_t>(settings_.flowControl); }
    uint16_t EventChar() const { return settings_.eventChar; }
    uint16_t ErrorChar() const { return settings_.errorChar; }
    bool Dtr() const { return settings_.dtr; }
    bool Rts() const { return settings_.rts; }
    uint8_t Address() const { return address_; }
    uint16_t EepromWord(std::size_t address) const { return eeprom_[address % kEepromWords]; }

    const std::vector<uint8_t>& DeviceDescriptor() const { return device_; }

private:
    Answer Standard(const Setup& setup);
    Answer Vendor(const Setup& setup);
    Answer Descriptor(const Setup& setup) const;
    uint8_t Pins() const;

    Uart& uart_;
    std::vector<uint8_t> device_;
    std::vector<uint8_t> configurationDescriptor_;
    std::vector<std::vector<uint8_t>> strings_;  // index 0: the languages
    std::array<uint16_t, kEepromWords> eeprom_{};

    std::deque<uint8_t> fifo_;  // from the board, for bulk IN
    Clock::time_point lastIn_{};
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    bool remoteWakeup_ = false;
    bool inHalted_ = false;
    bool outHalted_ = false;
    // What the host sets, at its power-on values; a bus reset brings them back.
    struct Settings {
        uint8_t latencyMs = static_cast<uint8_t>(kDefaultLatency.count());
        uint16_t divisorValue = 0;
        uint16_t divisorIndex = 0;
        bool divisorSet = false;
        uint16_t dataCharacteristics = 0x0008;  // 8 data bits, no parity, 1 stop bit
        uint16_t flowControl = 0;
        uint16_t eventChar = 0;
        uint16_t errorChar = 0;
        bool dtr = false;
        bool rts = false;
        uint8_t bitMode = 0;  // UART
        uint8_t bitMask = 0;
        uint8_t pinsOut = 0xff;  // what bit-bang writes last drove onto D0..D7
        uint8_t cbus = 0;        // CBUS bit-bang: directions (high nibble) and levels (low)
    };
    Settings settings_;
};

}  // namespace lumbus_usbchip
