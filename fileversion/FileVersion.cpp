/*
 * Finds a fixed version record inside an ELF file and formats such a record as text. The reader
 * first checks the identification bytes, whose class picks the 32-bit or 64-bit header layout for
 * the section search. That search goes from the file header to the section table, then to the name
 * table, and matches sections by name. Each read is checked against the file's size, so a
 * truncated or malformed file gives false.
 */
#include "FileVersion.h"

#include <elf.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// More section headers or section names than this is no executable of ours.
constexpr uint64_t kMaxSections = 0xFF00;  // below the reserved indexes
constexpr uint64_t kMaxNames = 1 << 20;    // bytes of the section-name table

// A file that could not be opened keeps size 0, so every read of one or more bytes from it fails.
class File {
public:
    explicit File(const std::string& path) : in_(path, std::ios::binary) {
        if (in_) {
            in_.seekg(0, std::ios::end);
            const std::streamoff end = in_.tellg();
            size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
        }
    }

    // True when `length` bytes at `offset` lie inside the file (no overflow either way).
    bool Holds(uint64_t offset, uint64_t length) const {
        // Testing length first keeps the subtraction from wrapping. With size 100, 16 bytes at
        // offset 90 are refused, since 90 is over 84.
        return length <= size_ && offset <= size_ - length;
    }

    bool Read(uint64_t offset, void* to, uint64_t length) {
        if (!Holds(offset, length)) {
            return false;
        }
        // A failed earlier read leaves its error state set, which would make this seek fail too.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(static_cast<char*>(to), static_cast<std::streamsize>(length));
        return in_.good() && in_.gcount() == static_cast<std::streamsize>(length);
    }

private:
    std::ifstream in_;
    uint64_t size_ = 0;
};

// The first section with the right name decides: if its content is unfit, the search ends with
// false. The caller's info is written only on success.
template <class Ehdr, class Shdr>
bool FindBlock(File& file, TFixedFileInfo* info) {
    Ehdr eh;
    if (!file.Read(0, &eh, sizeof eh) || eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 ||
        eh.e_shnum > kMaxSections || eh.e_shstrndx >= eh.e_shnum) {
        return false;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    if (!file.Read(eh.e_shoff, sections.data(), sections.size() * sizeof(Shdr))) {
        return false;
    }
    const Shdr& nameSection = sections[eh.e_shstrndx];
    if (nameSection.sh_type != SHT_STRTAB || nameSection.sh_size > kMaxNames) {
        return false;
    }
    std::vector<char> names(nameSection.sh_size);
    if (!file.Read(nameSection.sh_offset, names.data(), names.size())) {
        return false;
    }
    static constexpr char kName[] = LUMBUS_VERSION_SECTION;
    for (const Shdr& s : sections) {
        // The name must end, NUL included, inside the table.
        if (s.sh_name >= names.size() || names.size() - s.sh_name < sizeof kName ||
            std::memcmp(&names[s.sh_name], kName, sizeof kName) != 0) {
            continue;
        }
        TFixedFileInfo block;
        // A SHT_NOBITS section occupies no bytes in the file, so its offset leads to no data of
        // its own.
        if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof block ||
            !file.Read(s.sh_offset, &block, sizeof block) ||
            block.dwSignature != kFixedFileInfoSignature) {
            return false;
        }
        *info = block;
        return true;
    }
    return false;
}

}  // namespace

bool ReadFixedFileInfo(const std::string& path, TFixedFileInfo* info) {
    File file(path);
    unsigned char ident[EI_NIDENT] = {};
    if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    // The block's words are read as they lie, so only files of our own byte order count.
    constexpr unsigned char kOwnOrder =
        std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != kOwnOrder) {
        return false;
    }
    switch (ident[EI_CLASS]) {
        case ELFCLASS64:
            return FindBlock<Elf64_Ehdr, Elf64_Shdr>(file, info);
        case ELFCLASS32:
            return FindBlock<Elf32_Ehdr, Elf32_Shdr>(file, info);
        default:
            return false;
    }
}

QString FileVersionText(const TFixedFileInfo& info) {
    // Each 32-bit word holds two 16-bit parts, high half first: MS 0x00010002 with LS 0x00030004
    // gives "Ver1.02 r3 b4".
    auto part = [](uint32_t word, int shift) { return static_cast<int>((word >> shift) & 0xFFFF); };
    return QString::asprintf("Ver%d.%02d r%d b%d", part(info.dwFileVersionMS, 16),
                             part(info.dwFileVersionMS, 0), part(info.dwFileVersionLS, 16),
                             part(info.dwFileVersionLS, 0));
}
