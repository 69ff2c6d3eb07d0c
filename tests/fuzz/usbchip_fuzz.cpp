// Fuzzes the FT232R model with what a USB host sends it: control requests of every shape
// (a read of 65535 bytes among them), bulk transfers of any length, bus resets, the board's
// bytes and the clock. The chip may answer an IN with no more than was asked for, each bulk
// IN packet beginning with the status bytes, and never with more data than reached its FIFO;
// an OUT request answers no data. Anything else aborts (and ASan and UBSan watch meanwhile).
//
// Records (numbers of two bytes big-endian), besides the frames of fuzz_input.h, whose first
// eight bytes are a setup packet and the rest its data stage:
//   'C' SETUP[8]   a control transfer; an OUT one with as many data bytes as it says
//   'O' LEN(2)     a bulk OUT of LEN bytes
//   'I' LEN(2)     a bulk IN of at most LEN bytes, as of the clock
//   'D' N          the board sends N switch bytes
//   'T' MS         the clock goes on MS milliseconds
//   'R'            a USB bus reset
// Other bytes are passed over.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "Ft232r.h"
#include "fuzz_input.h"

namespace {

using fuzz_input::Fail;
using lumbus_usbchip::Answer;
using lumbus_usbchip::Outcome;
using lumbus_usbchip::Setup;

struct Board : lumbus_usbchip::Uart {
    void Transmit(std::span<const uint8_t> bytes) override { transmitted += bytes.size(); }
    void Purge(bool) override {}
    void Reset() override {}
    std::size_t transmitted = 0;
};

void CheckControl(const Setup& setup, const Answer& answer) {
    if (answer.data.size() > setup.length) {
        Fail("a control IN answered more than its length");
    }
    if (!setup.DeviceToHost() && !answer.data.empty()) {
        Fail("a control OUT answered data");
    }
    if (answer.outcome == Outcome::Overflow) {
        Fail("a control transfer babbled");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Board board;
    lumbus_usbchip::Ft232r chip({"FTDI", "Fuzzed Module", "FUZZ"}, board);
    lumbus_usbchip::Clock::time_point now{std::chrono::hours(1)};
    std::size_t delivered = 0;  // bytes that reached the FIFO: the board's, and bit-bang reads
    std::size_t written = 0;    // bulk OUT bytes taken
    std::size_t read = 0;       // data bytes of bulk IN packets
    fuzz_input::Reader input(std::span(data, size));
    while (const auto tag = input.Byte()) {
        if (fuzz_input::IsFrameTag(*tag)) {
            const auto frame = input.Frame(*tag);
            if (!frame || frame->size() < 8) {
                continue;
            }
            const Setup setup = Setup::FromBytes(std::span<const uint8_t, 8>(frame->data(), 8));
            CheckControl(setup, chip.Control(setup, std::span(*frame).subspan(8)));
        } else if (*tag == 'C') {
            const auto bytes = input.Bytes(8);
            if (!bytes) {
                break;
            }
            const Setup setup = Setup::FromBytes(std::span<const uint8_t, 8>(bytes->data(), 8));
            const std::vector<uint8_t> stage(setup.DeviceToHost() ? 0 : setup.length, 0x33);
            CheckControl(setup, chip.Control(setup, stage));
        } else if (*tag == 'O') {
            const auto length = input.Word();
            if (!length) {
                break;
            }
            const std::vector<uint8_t> out(*length, 0x5a);
            const std::size_t before = chip.Queued();
            const Answer answer = chip.BulkOut(out);
            if (!answer.data.empty()) {
                Fail("a bulk OUT answered data");
            }
            if (answer.outcome == Outcome::Done) {
                written += out.size();
                delivered += chip.Queued() - before;  // synchronous bit-bang's reads
            }
        } else if (*tag == 'I') {
            const auto length = input.Word();
            if (!length) {
                break;
            }
            const std::optional<Answer> answer = chip.BulkIn(*length, now);
            if (!answer || answer->outcome != Outcome::Done) {
                continue;
            }
            const std::vector<uint8_t>& in = answer->data;
            if (in.size() > *length || in.size() < 2) {
                Fail("a bulk IN answered more than its length, or no status");
            }
            for (std::size_t at = 0; at < in.size(); at += lumbus_usbchip::kPacketSize) {
                if (in[at] != lumbus_usbchip::kModemStatus ||
                    (at + 1 < in.size() && in[at + 1] != lumbus_usbchip::kLineStatus)) {
                    Fail("a bulk IN packet does not begin with the status bytes");
                }
                read += std::min(in.size() - at, lumbus_usbchip::kPacketSize) - 2;
            }
            if (read > delivered) {
                Fail("bulk IN gave more bytes than reached the FIFO");
            }
        } else if (*tag == 'D') {
            const auto count = input.Byte();
            if (!count) {
                break;
            }
            const std::vector<uint8_t> switches(*count, 0xf7);
            chip.Receive(switches);
            delivered += *count;
        } else if (*tag == 'T') {
            const auto ms = input.Byte();
            if (!ms) {
                break;
            }
            now += std::chrono::milliseconds(*ms);
        } else if (*tag == 'R') {
            chip.BusReset();
        }
    }
    if (board.transmitted > written) {
        Fail("the board got more bytes than bulk OUT took");
    }
    return 0;
}
