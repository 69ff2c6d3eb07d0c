/*
 * Drives an Ft232r directly, with no USB stack under it: control requests go in as setup packets,
 * bulk data through BulkOut and BulkIn, and the board's bytes through Receive, while a recording
 * Uart keeps what the chip passes on to the board. A parameterized suite checks the outcome and
 * the exact bytes of single requests, each on a fresh chip. The other chip tests check state that
 * lasts from one request to the next, so the order of their calls matters. Time is an argument of
 * BulkIn, so the latency timer is tested without sleeping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Ft232r.h"

namespace {

using lumbus_usbchip::Answer;
using lumbus_usbchip::ChipStrings;
using lumbus_usbchip::Clock;
using lumbus_usbchip::Ft232r;
using lumbus_usbchip::Outcome;
using lumbus_usbchip::Setup;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The board behind the chip: what reached it.
struct RecordingUart : lumbus_usbchip::Uart {
    // Appends, so bytes from several calls form one sequence and a test can compare all that was
    // sent so far.
    void Transmit(std::span<const uint8_t> bytes) override {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    // The order of the entries is the order of the calls, which lets a test check both direction
    // and sequence in one comparison.
    void Purge(bool toHost) override { purges.push_back(toHost ? "host" : "board"); }
    void Reset() override { ++resets; }
    Bytes sent;
    std::vector<std::string> purges;
    int resets = 0;
};

// The descriptor and EEPROM tests repeat these literals in what they expect; the eight characters
// of the serial give the 18 in SerialLengthByteOnly (2 + 2 * 8).
ChipStrings Strings() {
    return {"FTDI", "Lumbus Virtual Module", "LUMBUS01"};
}

// Length byte, type 3, then each character as its low byte and a zero, so it serves ASCII only.
// "FTDI" gives 10 bytes: 10, 3, 'F', 0, 'T', 0 and so on. The length must fit one byte, which
// allows 126 characters.
Bytes Utf16Descriptor(const std::string& ascii) {
    Bytes out{static_cast<uint8_t>(2 + 2 * ascii.size()), 3};
    for (const char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// The fields stand in the order of a USB setup packet. The top bit of `type` is the direction:
// 0x80 and above asks the chip for data.
Setup Make(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return Setup{type, request, value, index, length};
}

// One request and its expected answer. `data` stays empty for OUT requests and stalls, and is
// compared in those cases too.
struct ControlCase {
    const char* name;
    Setup setup;
    bool configured;  // SET_CONFIGURATION 1 first
    bool stalls;
    Bytes data;  // the IN answer
};

// googletest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlTest : public testing::TestWithParam<ControlCase> {};

TEST_P(ControlTest, AnswersByteForByte) {
    const ControlCase& c = GetParam();
    RecordingUart uart;
    Ft232r chip(Strings(), uart);
    if (c.configured) {
        // An ASSERT, since a chip that refused its configuration would make the case's own answer
        // meaningless.
        ASSERT_EQ(chip.Control(Make(0x00, 0x09, 1, 0, 0)).outcome, Outcome::Done);
    }
    const Answer answer = chip.Control(c.setup);
    EXPECT_EQ(answer.outcome, c.stalls ? Outcome::Stall : Outcome::Done);
    // Checked on a stall as well: a refused request must carry no bytes.
    EXPECT_EQ(answer.data, c.data);
}

// The whole answer is 18 bytes. A request for 64 gets just these, and a request for 8 gets the
// first eight.
const Bytes kDevice = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x03,
                       0x04, 0x01, 0x60, 0x00, 0x06, 0x01, 0x02, 0x03, 0x01};
// 32 bytes in one piece. Requests for 9, 255 and 65535 bytes get the smaller of the requested
// length and 32.
const Bytes kConfiguration = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xa0, 0x2d, 0x09, 0x04,
                              0x00, 0x00, 0x02, 0xff, 0xff, 0xff, 0x02, 0x07, 0x05, 0x81, 0x02,
                              0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};

// Many rows come in pairs that differ in one field, such as a request with the right and the wrong
// direction bit, or before and after configuration. ReadEepromWraps asks for word 0x42 and must
// get word 2, as 0x42 is 64 + 2. The names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlTest,
    testing::Values(
        ControlCase{"DeviceDescriptor", Make(0x80, 0x06, 0x0100, 0, 64), false, false, kDevice},
        ControlCase{"DeviceDescriptorFirstEight", Make(0x80, 0x06, 0x0100, 0, 8), false, false,
                    Bytes(kDevice.begin(), kDevice.begin() + 8)},
        ControlCase{"ConfigurationHeader", Make(0x80, 0x06, 0x0200, 0, 9), false, false,
                    Bytes(kConfiguration.begin(), kConfiguration.begin() + 9)},
        ControlCase{"ConfigurationWhole", Make(0x80, 0x06, 0x0200, 0, 255), false, false,
                    kConfiguration},
        ControlCase{"ControlReadOf65535", Make(0x80, 0x06, 0x0200, 0, 0xffff), false, false,
                    kConfiguration},
        ControlCase{
            "Languages", Make(0x80, 0x06, 0x0300, 0, 255), false, false, {0x04, 0x03, 0x09, 0x04}},
        ControlCase{"Manufacturer", Make(0x80, 0x06, 0x0301, 0x0409, 255), false, false,
                    Utf16Descriptor("FTDI")},
        ControlCase{"Product", Make(0x80, 0x06, 0x0302, 0x0409, 255), false, false,
                    Utf16Descriptor("Lumbus Virtual Module")},
        ControlCase{"Serial", Make(0x80, 0x06, 0x0303, 0x0409, 255), false, false,
                    Utf16Descriptor("LUMBUS01")},
        ControlCase{
            "SerialLengthByteOnly", Make(0x80, 0x06, 0x0303, 0x0409, 2), false, false, {18, 3}},
        ControlCase{"NoFourthString", Make(0x80, 0x06, 0x0304, 0x0409, 255), false, true, {}},
        ControlCase{"NoDeviceQualifier", Make(0x80, 0x06, 0x0600, 0, 10), false, true, {}},
        ControlCase{"NoSecondConfiguration", Make(0x80, 0x06, 0x0201, 0, 9), false, true, {}},
        ControlCase{"DescriptorAsOut", Make(0x00, 0x06, 0x0100, 0, 18), false, true, {}},
        ControlCase{"DeviceStatus", Make(0x80, 0x00, 0, 0, 2), false, false, {0x00, 0x00}},
        ControlCase{"ConfigurationBefore", Make(0x80, 0x08, 0, 0, 1), false, false, {0x00}},
        ControlCase{"ConfigurationAfter", Make(0x80, 0x08, 0, 0, 1), true, false, {0x01}},
        ControlCase{"SetConfigurationTwo", Make(0x00, 0x09, 2, 0, 0), false, true, {}},
        ControlCase{"SetAddress", Make(0x00, 0x05, 5, 0, 0), false, false, {}},
        ControlCase{"SetAddressTooHigh", Make(0x00, 0x05, 128, 0, 0), false, true, {}},
        ControlCase{"SetRemoteWakeup", Make(0x00, 0x03, 1, 0, 0), false, false, {}},
        ControlCase{"TestModeStalls", Make(0x00, 0x03, 2, 0, 0), false, true, {}},
        ControlCase{"SetDescriptorStalls", Make(0x00, 0x07, 0x0100, 0, 0), false, true, {}},
        ControlCase{"InterfaceStatus", Make(0x81, 0x00, 0, 0, 2), true, false, {0x00, 0x00}},
        ControlCase{"InterfaceUnconfigured", Make(0x81, 0x00, 0, 0, 2), false, true, {}},
        ControlCase{"GetInterface", Make(0x81, 0x0a, 0, 0, 1), true, false, {0x00}},
        ControlCase{"NoSecondInterface", Make(0x81, 0x0a, 0, 1, 1), true, true, {}},
        ControlCase{"SetInterfaceZero", Make(0x01, 0x0b, 0, 0, 0), true, false, {}},
        ControlCase{"NoAlternateSetting", Make(0x01, 0x0b, 1, 0, 0), true, true, {}},
        ControlCase{"EndpointStatus", Make(0x82, 0x00, 0, 0x81, 2), true, false, {0x00, 0x00}},
        ControlCase{
            "ControlEndpointStatus", Make(0x82, 0x00, 0, 0x00, 2), false, false, {0x00, 0x00}},
        ControlCase{"NoEndpoint3", Make(0x82, 0x00, 0, 0x83, 2), true, true, {}},
        ControlCase{"ClearHalt", Make(0x02, 0x01, 0, 0x02, 0), true, false, {}},
        ControlCase{"SynchFrameStalls", Make(0x82, 0x0c, 0, 0x81, 2), true, true, {}},
        ControlCase{"ClassRequestStalls", Make(0xa1, 0x21, 0, 0, 7), true, true, {}},
        ControlCase{"Reset", Make(0x40, 0x00, 0, 0, 0), false, false, {}},
        ControlCase{"PurgeToBoard", Make(0x40, 0x00, 1, 0, 0), false, false, {}},
        ControlCase{"PurgeToHost", Make(0x40, 0x00, 2, 0, 0), false, false, {}},
        ControlCase{"ResetValueThree", Make(0x40, 0x00, 3, 0, 0), false, true, {}},
        ControlCase{"ModemControl", Make(0x40, 0x01, 0x0303, 0, 0), false, false, {}},
        ControlCase{"FlowControl", Make(0x40, 0x02, 0x1311, 0x0400, 0), false, false, {}},
        ControlCase{"BaudRate", Make(0x40, 0x03, 0x4138, 0, 0), false, false, {}},
        ControlCase{"DataCharacteristics", Make(0x40, 0x04, 0x0008, 0, 0), false, false, {}},
        ControlCase{"PollModemStatus", Make(0xc0, 0x05, 0, 0, 2), false, false, {0x01, 0x60}},
        ControlCase{"PollModemStatusOneByte", Make(0xc0, 0x05, 0, 0, 1), false, false, {0x01}},
        ControlCase{"EventChar", Make(0x40, 0x06, 0x010d, 0, 0), false, false, {}},
        ControlCase{"ErrorChar", Make(0x40, 0x07, 0, 0, 0), false, false, {}},
        ControlCase{"SetLatency", Make(0x40, 0x09, 2, 0, 0), false, false, {}},
        ControlCase{"GetLatency", Make(0xc0, 0x0a, 0, 0, 1), false, false, {16}},
        ControlCase{"SetBitMode", Make(0x40, 0x0b, 0x0000, 0, 0), false, false, {}},
        ControlCase{"ReadPinsUart", Make(0xc0, 0x0c, 0, 0, 1), false, false, {0xff}},
        ControlCase{"ReadEepromWord1", Make(0xc0, 0x90, 0, 1, 2), false, false, {0x03, 0x04}},
        ControlCase{"ReadEepromWord2", Make(0xc0, 0x90, 0, 2, 2), false, false, {0x01, 0x60}},
        ControlCase{"ReadEepromWraps", Make(0xc0, 0x90, 0, 0x42, 2), false, false, {0x01, 0x60}},
        ControlCase{"ReadEepromStrings", Make(0xc0, 0x90, 0, 7, 2), false, false, {0x98, 0x0a}},
        ControlCase{"WriteEeprom", Make(0x40, 0x91, 0x1234, 0x30, 0), false, false, {}},
        ControlCase{"EraseEeprom", Make(0x40, 0x92, 0, 0, 0), false, false, {}},
        ControlCase{"ReadRequestAsOut", Make(0x40, 0x0a, 0, 0, 0), false, true, {}},
        ControlCase{"WriteRequestAsIn", Make(0xc0, 0x09, 16, 0, 1), false, true, {}},
        ControlCase{"UnknownVendorRequest", Make(0x40, 0x08, 0, 0, 0), false, true, {}},
        ControlCase{"UnknownVendorRead", Make(0xc0, 0x20, 0, 0, 4), false, true, {}}),
    [](const testing::TestParamInfo<ControlCase>& row) { return std::string(row.param.name); });

TEST(ChipTest, SettingsTakeEffect) {
    RecordingUart uart;
    Ft232r chip(Strings(), uart);
    chip.Control(Make(0x40, 0x09, 1, 0, 0));
    EXPECT_EQ(chip.Control(Make(0xc0, 0x0a, 0, 0, 1)).data, Bytes{1});
    // The value's high byte says which lines to change and the low byte gives their new levels.
    // 0x0101 selects bit 0 alone, so RTS in bit 1 keeps its state.
    chip.Control(Make(0x40, 0x01, 0x0101, 0, 0));  // DTR on, RTS untouched
    EXPECT_TRUE(chip.Dtr());
    EXPECT_FALSE(chip.Rts());
    // The modem lines are active low on the pins: 0xff with bit 4 (0x10) cleared by DTR is 0xef.
    EXPECT_EQ(chip.Control(Make(0xc0, 0x0c, 0, 0, 1)).data, Bytes{0xef});  // DTR# low
    // 9600 baud: 3 MHz / 312.5 = divisor 312 and the code of a half.
    chip.Control(Make(0x40, 0x03, 0x4138, 0, 0));
    // The low 14 bits of 0x4138 are 0x0138, which is 312, and the top two bits hold the code of
    // the fraction.
    EXPECT_EQ(chip.BaudRate(), 9600u);
    chip.Control(Make(0x40, 0x03, 0x001a, 0, 0));  // 3 MHz / 26
    // 3000000 / 26 is 115384.6, so the expected rate shows rounding to the nearest whole number,
    // not truncation.
    EXPECT_EQ(chip.BaudRate(), 115385u);
    chip.Control(Make(0x40, 0x03, 0, 0, 0));
    // Divisor 0 is a special code for the full 3 MHz and must not lead to a division by zero.
    EXPECT_EQ(chip.BaudRate(), 3000000u);
    chip.Control(Make(0x40, 0x04, 0x1207, 0, 0));  // 7 bits, even, 2 stop bits
    EXPECT_EQ(chip.DataCharacteristics(), 0x1207);
    // The flow control mode travels in the high byte of the index, not in the value: 0x0100 must
    // read back as 0x01.
    chip.Control(Make(0x40, 0x02, 0, 0x0100, 0));
    EXPECT_EQ(chip.FlowControl(), 0x01);  // RTS/CTS
    // Bit-bang: the outputs read back what was written, the inputs high.
    chip.Control(Make(0x00, 0x09, 1, 0, 0));
    // The high byte 0x01 is the mode and the low byte 0x0f makes pins 0 to 3 outputs. Writing 0x05
    // then reads back as 0xf5: 0101 from the outputs and 1111 from the inputs. The chip was
    // configured just before because BulkOut stalls otherwise.
    chip.Control(Make(0x40, 0x0b, 0x010f, 0, 0));
    const Bytes written{0x05};
    chip.BulkOut(written);
    // In this mode the bytes set pins and must not go to the board as serial data.
    EXPECT_TRUE(uart.sent.empty());
    EXPECT_EQ(chip.Control(Make(0xc0, 0x0c, 0, 0, 1)).data, Bytes{0xf5});
    // A bus reset brings the defaults back.
    chip.BusReset();
    // 16 is the latency a new chip reports too, so the 1 set at the start of the test is gone.
    EXPECT_EQ(chip.Control(Make(0xc0, 0x0a, 0, 0, 1)).data, Bytes{16});
    EXPECT_FALSE(chip.Configured());
    EXPECT_EQ(chip.BitMode(), 0);
}

TEST(ChipTest, ResetAndPurgesReachTheBoardAndClearTheFifo) {
    RecordingUart uart;
    Ft232r chip(Strings(), uart);
    const Bytes switches{0xff, 0xff};
    // Receive is the board's side: these two bytes wait in the chip for the host's next bulk IN.
    chip.Receive(switches);
    chip.Control(Make(0x40, 0x00, 1, 0, 0));
    EXPECT_EQ(chip.Queued(), 2u);  // only what waits for the board
    chip.Control(Make(0x40, 0x00, 2, 0, 0));
    EXPECT_EQ(chip.Queued(), 0u);
    chip.Receive(switches);
    chip.Control(Make(0x40, 0x00, 0, 0, 0));
    EXPECT_EQ(chip.Queued(), 0u);
    // The reset empties the queue without a purge call of its own, so only the two explicit purges
    // are listed and the reset is counted apart.
    EXPECT_EQ(uart.purges, (std::vector<std::string>{"board", "host"}));
    EXPECT_EQ(uart.resets, 1);
}

TEST(ChipTest, EepromHoldsTheStringsAndAValidChecksum) {
    RecordingUart uart;
    Ft232r chip(Strings(), uart);
    Bytes bytes;
    std::vector<uint16_t> words;
    for (uint16_t i = 0; i < lumbus_usbchip::kEepromWords; ++i) {
        const Bytes word = chip.Control(Make(0xc0, 0x90, 0, i, 2)).data;
        ASSERT_EQ(word.size(), 2u);
        bytes.insert(bytes.end(), word.begin(), word.end());
        // Each word arrives low byte first, so `bytes` keeps the order of the transfer while
        // `words` holds the values that the checksum works on.
        words.push_back(static_cast<uint16_t>(word[0] | word[1] << 8));
    }
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 0x18),
              (Bytes{0x00, 0x40, 0x03, 0x04, 0x01, 0x60, 0x00, 0x06, 0xa0, 0x2d, 0x08, 0x00,
                     0x00, 0x02, 0x98, 0x0a, 0xa2, 0x2c, 0xce, 0x12, 0x23, 0x10, 0x05, 0x00}));
    // A header pair holds a string's start, with the top bit set, and its length in bytes. At 0x0e
    // the pair 0x98, 0x0a means start 0x18 and 10 bytes, so the next string starts at 0x22. That
    // one is 0x2c long, which puts the serial at 0x4e.
    auto at = [&bytes](uint8_t place) {
        const std::size_t start = bytes[place] & 0x7f;
        return Bytes(bytes.begin() + static_cast<long>(start),
                     bytes.begin() + static_cast<long>(start + bytes[place + 1u]));
    };
    EXPECT_EQ(at(0x0e), Utf16Descriptor("FTDI"));
    EXPECT_EQ(at(0x10), Utf16Descriptor("Lumbus Virtual Module"));
    EXPECT_EQ(at(0x12), Utf16Descriptor("LUMBUS01"));
    // The checksum skips the last word, so passing the whole image, stored checksum included,
    // gives the same result.
    EXPECT_EQ(words.back(), lumbus_usbchip::EepromChecksum(words));
    EXPECT_NE(words.back(), 0);
}

TEST(ChipTest, EepromChecksumIsFtdisRotatingXor) {
    // From 0xAAAA, each word but the last XORed in and the sum rotated left by one bit;
    // worked by hand. The last word (the checksum's own place) does not count.
    EXPECT_EQ(lumbus_usbchip::EepromChecksum(std::vector<uint16_t>{0x0000, 0x1234}), 0x5555);
    // 0xAAAA XOR 0x0001 is 0xAAAB. Rotated left by one it is 0x5557, the top bit coming back in at
    // the bottom.
    EXPECT_EQ(lumbus_usbchip::EepromChecksum(std::vector<uint16_t>{0x0001, 0x0000}), 0x5557);
    // The first word turns 0xAAAA into 0x5555. XOR 0x8000 makes that 0xD555, and rotating gives
    // 0xAAAB. This tells a rotation from a plain shift, which would lose the top bit.
    EXPECT_EQ(lumbus_usbchip::EepromChecksum(std::vector<uint16_t>{0x0000, 0x8000, 0x0000}),
              0xaaab);
}

TEST(ChipTest, EepromCutsALongProductAndKeepsTheSerial) {
    const ChipStrings strings{"FTDI", std::string(63, 'p'), "SERIAL678901234"};
    const auto words = lumbus_usbchip::EepromImage(strings);
    // Even places are the low byte of a word and odd ones the high byte: 0x13 is the high byte of
    // word 9.
    const auto byte = [&words](std::size_t at) {
        return static_cast<uint8_t>(words[at / 2] >> (8 * (at % 2)));
    };
    EXPECT_EQ(byte(0x13), 2 + 2 * 15);                  // the serial whole
    // The strings have the bytes from 0x18 up to 0x7e, 102 in all. Three two-byte headers leave
    // 96, or 48 characters. After 4 for the maker and 15 for the serial, the product keeps 29 of
    // its 63.
    EXPECT_EQ(byte(0x11), 2 + 2 * (48 - 4 - 15));       // the product what is left
    EXPECT_LE((byte(0x12) & 0x7f) + byte(0x13), 0x7e);  // before the checksum
    EXPECT_EQ(words.back(), lumbus_usbchip::EepromChecksum(words));
}

TEST(ChipTest, StringsAreUtf16) {
    // One character each of one, two, three and four UTF-8 bytes. The last lies above U+FFFF and
    // so becomes a surrogate pair.
    EXPECT_EQ(lumbus_usbchip::Utf16("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\xa1"),
              (std::u16string{u'a', u'\u00e9', u'\u20ac', 0xd83d, 0xdca1}));
    // A sequence that breaks off at the end of the string gives one replacement character, with no
    // read past the end.
    EXPECT_EQ(lumbus_usbchip::Utf16("\xc3"), std::u16string{u'\ufffd'});
    EXPECT_EQ(lumbus_usbchip::Utf16("\xc0\xaf"), std::u16string{u'\ufffd'});  // overlong
    // The literal is split because "\xffa" would be read as a single hex escape. The bad byte is
    // replaced and decoding goes on with the next one.
    EXPECT_EQ(lumbus_usbchip::Utf16("\xff"
                                    "a"),
              (std::u16string{u'\ufffd', u'a'}));
}

class BulkTest : public testing::Test {
protected:
    // Bulk endpoints stall until the device is configured, so each test starts from configuration
    // 1.
    void SetUp() override { chip_.Control(Make(0x00, 0x09, 1, 0, 0)); }
    // Must stay above `chip_`: members are constructed in this order, and the chip is given this
    // object.
    RecordingUart uart_;
    Ft232r chip_{Strings(), uart_};
    // A fixed moment instead of the real clock, so that limits such as 15 ms and 16 ms are exact.
    const Clock::time_point start_{std::chrono::seconds(100)};
};

TEST_F(BulkTest, OutGoesToTheBoard) {
    const Bytes leds{0x5a, 0xa5};
    EXPECT_EQ(chip_.BulkOut(leds).outcome, Outcome::Done);
    EXPECT_EQ(uart_.sent, leds);
}

TEST_F(BulkTest, InWithDataGoesAtOnceWithTheStatusFirst) {
    ASSERT_TRUE(chip_.BulkIn(64, start_));  // the first: the timer has run out long ago
    const Bytes switches{0xf7};
    chip_.Receive(switches);
    // Asked at the same moment as the IN before, so the timer cannot have run out: only the
    // waiting byte makes the chip answer.
    const std::optional<Answer> answer = chip_.BulkIn(64, start_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, (Bytes{0x01, 0x60, 0xf7}));
}

TEST_F(BulkTest, InWithoutDataWaitsForTheLatencyTimer) {
    ASSERT_TRUE(chip_.BulkIn(64, start_));
    // An empty optional means that there is nothing to send yet, which is neither a stall nor an
    // empty packet.
    EXPECT_FALSE(chip_.BulkIn(64, start_ + 15ms));
    EXPECT_EQ(chip_.InDue(), start_ + 16ms);
    const std::optional<Answer> answer = chip_.BulkIn(64, start_ + 16ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, (Bytes{0x01, 0x60}));
    chip_.Control(Make(0x40, 0x09, 1, 0, 0));
    // The new latency counts from the last answered IN at start_ + 16ms, so 1 ms more makes 17.
    EXPECT_EQ(chip_.InDue(), start_ + 17ms);
}

TEST_F(BulkTest, InSplitsIntoPacketsOf62) {
    const Bytes many(130, 0xee);
    chip_.Receive(many);
    const std::optional<Answer> answer = chip_.BulkIn(512, start_);
    ASSERT_TRUE(answer);
    // 130 bytes split into 62, 62 and 6, each part behind its own two status bytes, so the status
    // returns at offsets 0, 64 and 128.
    ASSERT_EQ(answer->data.size(), 64u + 64u + 8u);
    for (const std::size_t packet : {0u, 64u, 128u}) {
        EXPECT_EQ(answer->data[packet], 0x01);
        EXPECT_EQ(answer->data[packet + 1], 0x60);
    }
    EXPECT_EQ(chip_.Queued(), 0u);
    // A host buffer of one packet takes 62 bytes and leaves the rest.
    chip_.Receive(many);
    EXPECT_EQ(chip_.BulkIn(64, start_)->data.size(), 64u);
    EXPECT_EQ(chip_.Queued(), 130u - 62u);
    // Ten bytes take two of status and eight of data.
    EXPECT_EQ(chip_.BulkIn(10, start_)->data.size(), 10u);
    // One byte cannot hold even the status, so this is an overflow, not a cut packet.
    EXPECT_EQ(chip_.BulkIn(1, start_)->outcome, Outcome::Overflow);
}

TEST_F(BulkTest, HaltedAndUnconfiguredEndpointsStall) {
    chip_.Control(Make(0x02, 0x03, 0, 0x81, 0));  // SET_FEATURE(ENDPOINT_HALT)
    EXPECT_TRUE(chip_.Halted(0x81));
    // The stalled IN must not restart the latency timer: once the halt is cleared, an IN at the
    // same moment has to be answered.
    EXPECT_EQ(chip_.BulkIn(64, start_)->outcome, Outcome::Stall);
    EXPECT_EQ(chip_.Control(Make(0x82, 0x00, 0, 0x81, 2)).data, (Bytes{0x01, 0x00}));
    chip_.Control(Make(0x02, 0x01, 0, 0x81, 0));
    EXPECT_EQ(chip_.BulkIn(64, start_)->outcome, Outcome::Done);
    // Configuration 0 takes the device back to unconfigured, where bulk OUT stalls and its bytes
    // must not reach the board.
    chip_.Control(Make(0x00, 0x09, 0, 0, 0));
    const Bytes leds{0x01};
    EXPECT_EQ(chip_.BulkOut(leds).outcome, Outcome::Stall);
    EXPECT_TRUE(uart_.sent.empty());
}

}  // namespace
