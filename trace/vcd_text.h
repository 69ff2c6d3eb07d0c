// The text of a value change dump (IEEE 1364 VCD) of Lumbus modules, apart from any file: the
// header, which holds a room of fixed size for the scope of each module that may come, a
// module's scope to put into its room, and the lines of a change.
//
// Each module is a scope with sixteen 1-bit wires: LED0..LED7 (1 = lit) and SW0..SW7
// (1 = pressed, though the module's switch byte has a clear bit for a pressed switch). The
// time unit is 1 us. No multi-bit vectors and no comments after the header: sigrok's VCD
// input (libsigrok 0.5) stops reading at either.
//
// sigrok and PulseView name a channel by its wire alone, whatever its scope; so once a
// file holds several modules, every module's wires carry its scope's name too
// ("LUMBUS01_LED0"), and the scope of the first is written again with those names. A file
// of one module keeps the plain names.
//
// Every wire of every scope is 0 at time 0 (a $dumpvars section after the header, with a
// slot for each room), so that no reader shows an unknown value before the module's first
// exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumbus_trace {

// Which byte of a module a change comes from.
enum class Line : uint8_t { Leds, Switches };

// Rooms for this many modules' scopes in one header; a module past them is not traced.
inline constexpr int kScopes = 32;
// Bytes of one room: a scope takes about 710 with the longest name (15 bytes of a serial)
// in front of each wire's name.
inline constexpr std::size_t kScopeRoom = 1024;
// Bytes of a scope's slot in the $dumpvars section: a line "0ID" for each of its wires.
inline constexpr std::size_t kDumpRoom = 64;

// The header with every room empty (a comment and blanks, which readers skip), ending with
// $enddefinitions, the time 0 and its $dumpvars section with every slot blank. `origin`
// says what wrote it and `date` when, each one line.
std::string HeaderText(std::string_view origin, std::string_view date);
// Where the room of `scope` lies in the header.
std::size_t ScopeOffset(int scope);
// The scope of a module called `name` (see ScopeName) for the room of `scope`: exactly
// kScopeRoom bytes, padded with blanks. Its wires are called LED0..SW7, or with
// `qualified` NAME_LED0..NAME_SW7 (WireName).
std::string ScopeText(int scope, std::string_view name, bool qualified = false);
// The name of wire `bit` of `line` in the scope called `name`: "LED3", or with `qualified`
// "NAME_LED3".
std::string WireName(std::string_view name, Line line, int bit, bool qualified);
// Where the $dumpvars slot of `scope` lies in the header.
std::size_t DumpOffset(int scope);
// The slot of `scope`: its sixteen wires at 0, exactly kDumpRoom bytes.
std::string DumpText(int scope);
// `name` as a scope's name: each byte that is not printable ASCII, a blank among them, as
// '_', at most 15 bytes; "_" for an empty name.
std::string ScopeName(std::string_view name);
// The identifier of wire `bit` (0..7) of `line` in `scope`.
std::string WireId(int scope, Line line, int bit);

// A byte as the wires show it: the LED byte as it is, the switch byte with 1 for pressed.
inline uint8_t WireBits(Line line, uint8_t byte) {
    return line == Line::Switches ? static_cast<uint8_t>(~byte) : byte;
}
// Appends the value lines of the wires of `line` in `scope` whose bits are set in `changed`,
// with the values of `bits` (WireBits).
void AppendChanges(std::string* out, int scope, Line line, uint8_t bits, uint8_t changed);
// Appends the line of a time in microseconds.
void AppendTime(std::string* out, uint64_t micros);

}  // namespace lumbus_trace
