// The executable's fixed version block: the 52-byte fixed file-information record of a
// Windows version resource, which our build places in an ELF section of the program's own
// and the window reads back from the running executable.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

struct TFixedFileInfo {
    uint32_t dwSignature = 0;  // kFixedFileInfoSignature in a valid block
    uint32_t dwStrucVersion = 0;
    uint32_t dwFileVersionMS = 0;  // major << 16 | minor
    uint32_t dwFileVersionLS = 0;  // release << 16 | build
    uint32_t dwProductVersionMS = 0;
    uint32_t dwProductVersionLS = 0;
    uint32_t dwFileFlagsMask = 0;
    uint32_t dwFileFlags = 0;
    uint32_t dwFileOS = 0;
    uint32_t dwFileType = 0;
    uint32_t dwFileSubtype = 0;
    uint32_t dwFileDateMS = 0;
    uint32_t dwFileDateLS = 0;
};
static_assert(sizeof(TFixedFileInfo) == 52);

inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr uint32_t kFixedFileInfoStrucVersion = 0x00010000;

// The section that holds the block (a macro, because the attribute that places the block
// there needs a string literal).
#define LUMBUS_VERSION_SECTION ".lumbus_version"

// Reads the block from the ELF file at `path` into `info`. Returns false and leaves `info`
// as it was when the file cannot be read, is not an ELF file of this machine's word size
// and byte order, has no such section, or holds no valid block there. Every size and
// offset taken from the file is checked against the file's size.
bool ReadFixedFileInfo(const std::string& path, TFixedFileInfo* info);

// "Ver%d.%02d r%d b%d" filled with the four 16-bit parts of the file version.
QString FileVersionText(const TFixedFileInfo& info);
