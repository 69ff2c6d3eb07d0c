// The version block reader on ELF images built here, intact and damaged in every field it
// trusts, and the version text.
#include <elf.h>

#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "FileVersion.h"

namespace {

constexpr TFixedFileInfo kBlock{.dwSignature = kFixedFileInfoSignature,
                                .dwStrucVersion = kFixedFileInfoStrucVersion,
                                .dwFileVersionMS = 0x00010002,
                                .dwFileVersionLS = 0x00030004};

constexpr size_t Align8(size_t n) {
    // Adding 7 and clearing the low three bits rounds up: 85 becomes 92, then 88, while 88 stays
    // 88.
    return (n + 7) & ~size_t{7};
}

// A 64-bit ELF file with three sections: the null one, the section names and the version
// block. Fields are reached through the header and table offsets below.
struct Image {
    // The names start at offsets 1 and 11, after the leading NUL and after ".shstrtab" with its
    // NUL; sh_name below holds these numbers, so a change here must change them too.
    static constexpr char kNames[] = "\0.shstrtab\0" LUMBUS_VERSION_SECTION;
    static constexpr size_t kNamesAt = sizeof(Elf64_Ehdr);
    static constexpr size_t kBlockAt = Align8(kNamesAt + sizeof kNames);
    static constexpr size_t kTableAt = Align8(kBlockAt + sizeof(TFixedFileInfo));
    static constexpr size_t kSize = kTableAt + 3 * sizeof(Elf64_Shdr);

    // Zero-filled, which already makes section 0 a valid null entry and clears the padding between
    // the parts.
    std::vector<char> bytes = std::vector<char>(kSize);

    Image() {
        Elf64_Ehdr eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS64;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_EXEC;
        eh.e_shoff = kTableAt;
        eh.e_ehsize = sizeof eh;
        eh.e_shentsize = sizeof(Elf64_Shdr);
        eh.e_shnum = 3;
        eh.e_shstrndx = 1;
        Header() = eh;
        Elf64_Shdr& names = Section(1);
        names.sh_name = 1;
        names.sh_type = SHT_STRTAB;
        names.sh_offset = kNamesAt;
        names.sh_size = sizeof kNames;
        Elf64_Shdr& block = Section(2);
        block.sh_name = 11;
        block.sh_type = SHT_PROGBITS;
        block.sh_flags = SHF_ALLOC;
        block.sh_offset = kBlockAt;
        block.sh_size = sizeof(TFixedFileInfo);
        std::memcpy(&bytes[kNamesAt], kNames, sizeof kNames);
        std::memcpy(&bytes[kBlockAt], &kBlock, sizeof kBlock);
    }
    // The header, the block and the table lie at offsets aligned for them in a buffer from
    // operator new, so they are edited in place.
    Elf64_Ehdr& Header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
    Elf64_Shdr& Section(size_t i) {
        return *reinterpret_cast<Elf64_Shdr*>(&bytes[kTableAt + i * sizeof(Elf64_Shdr)]);
    }
    TFixedFileInfo& Block() { return *reinterpret_cast<TFixedFileInfo*>(&bytes[kBlockAt]); }
};

using Damage = std::function<void(Image&)>;

}  // namespace

// Lets a function travel through a test data column; it has to stand outside the namespace and
// before the first use of the column type.
Q_DECLARE_METATYPE(Damage)

class FileVersionTest : public QObject {
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void read_data();
    void read();
    void notElfFiles_data();
    void notElfFiles();

private:
    // Shared by the tests and removed with its contents when the test object goes.
    QTemporaryDir dir_;
};

void FileVersionTest::text_data() {
    QTest::addColumn<uint32_t>("ms");
    QTest::addColumn<uint32_t>("ls");
    QTest::addColumn<QString>("text");

    QTest::newRow("no block") << 0u << 0u << "Ver0.00 r0 b0";
    QTest::newRow("the program's 0.0.0.2") << 0u << 2u << "Ver0.00 r0 b2";
    QTest::newRow("1.2.3.4") << 0x00010002u << 0x00030004u << "Ver1.02 r3 b4";
    // Each number carries two 16-bit parts, high half first: 0x0002 is 2 and 0x0123 is 291. The
    // minor part is padded to two digits but not cut to them.
    QTest::newRow("minor of three digits") << 0x00020123u << 0u << "Ver2.291 r0 b0";
    QTest::newRow("largest parts") << 0xFFFFFFFFu << 0xFFFFFFFFu << "Ver65535.65535 r65535 b65535";
}

void FileVersionTest::text() {
    QFETCH(uint32_t, ms);
    QFETCH(uint32_t, ls);
    QFETCH(QString, text);
    TFixedFileInfo info;
    info.dwFileVersionMS = ms;
    info.dwFileVersionLS = ls;
    QCOMPARE(FileVersionText(info), text);
}

void FileVersionTest::read_data() {
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<bool>("found");

    // Rows expect a refusal unless they say otherwise.
    auto row = [](const char* name, Damage d, bool found = false) {
        QTest::newRow(name) << d << found;
    };
    row(
        "intact", [](Image&) {}, true);
    // A section may be larger than the block, but not smaller: see the row with 51 bytes.
    row(
        "longer section", [](Image& i) { i.Section(2).sh_size = 56; }, true);
    row("magic", [](Image& i) { i.bytes[1] = 'X'; });
    row("unknown class", [](Image& i) { i.bytes[EI_CLASS] = 7; });
    row("other byte order", [](Image& i) { i.bytes[EI_DATA] = ELFDATA2MSB; });
    row("cut in the header", [](Image& i) { i.bytes.resize(40); });
    row("cut in the table", [](Image& i) { i.bytes.resize(Image::kSize - 1); });
    row("table past the end", [](Image& i) { i.Header().e_shoff = Image::kSize - 8; });
    // The offset is 2^64 - 17, so adding the table's 192 bytes wraps to 175, which lies inside the
    // file. A bounds check on the plain sum would accept it.
    row("table offset wraps", [](Image& i) { i.Header().e_shoff = ~uint64_t{0} - 16; });
    row("no sections", [](Image& i) { i.Header().e_shnum = 0; });
    row("too many sections", [](Image& i) { i.Header().e_shnum = 0xFFFF; });
    row("entry size", [](Image& i) { i.Header().e_shentsize = 40; });
    // With three sections the valid indexes are 0 to 2.
    row("names index", [](Image& i) { i.Header().e_shstrndx = 3; });
    row("names not a string table", [](Image& i) { i.Section(1).sh_type = SHT_PROGBITS; });
    row("names past the end", [](Image& i) { i.Section(1).sh_offset = Image::kSize - 4; });
    row("names offset wraps", [](Image& i) { i.Section(1).sh_offset = ~uint64_t{0}; });
    row("names huge", [](Image& i) { i.Section(1).sh_size = uint64_t{1} << 40; });
    row("name past the names", [](Image& i) { i.Section(2).sh_name = 1000; });
    // Drops only the final NUL, so the name's letters all match but it has no end within its
    // section.
    row("name cut at the end", [](Image& i) { i.Section(1).sh_size -= 1; });
    // Offset 12 is the second character of the version section's name.
    row("another name", [](Image& i) { i.bytes[Image::kNamesAt + 12] = 'X'; });
    row("block past the end", [](Image& i) { i.Section(2).sh_offset = Image::kSize - 20; });
    row("block offset wraps", [](Image& i) { i.Section(2).sh_offset = ~uint64_t{0} - 8; });
    row("block too short", [](Image& i) { i.Section(2).sh_size = 51; });
    row("block not in the file", [](Image& i) { i.Section(2).sh_type = SHT_NOBITS; });
    row("signature", [](Image& i) { i.Block().dwSignature = 0xFEEF04BC; });
}

void FileVersionTest::read() {
    QFETCH(Damage, damage);
    QFETCH(bool, found);

    Image image;
    damage(image);
    const std::string path = dir_.filePath(QStringLiteral("image")).toStdString();
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the read. Truncating matters because rows reuse one path and some images are shorter.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(image.bytes.data(), static_cast<std::streamsize>(image.bytes.size()));

    TFixedFileInfo info;
    info.dwFileVersionLS = 77;  // what a failed read must leave alone
    QCOMPARE(ReadFixedFileInfo(path, &info), found);
    if (found) {
        QCOMPARE(info.dwSignature, kFixedFileInfoSignature);
        QCOMPARE(FileVersionText(info), QStringLiteral("Ver1.02 r3 b4"));
    } else {
        QCOMPARE(info.dwFileVersionLS, 77u);
        // Still the default value, so a refused block has not been copied out even in part.
        QCOMPARE(info.dwSignature, 0u);
    }
}

void FileVersionTest::notElfFiles_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << dir_.filePath(QStringLiteral("missing"));
    QTest::newRow("a directory") << dir_.path();
    // A well-formed ELF file, so the search itself must end without a match.
    QTest::newRow("this test, which has no block") << QStringLiteral("/proc/self/exe");
    QTest::newRow("text") << QStringLiteral(__FILE__);
}

void FileVersionTest::notElfFiles() {
    QFETCH(QString, path);
    TFixedFileInfo info;
    QVERIFY(!ReadFixedFileInfo(path.toStdString(), &info));
    // After a failed read the untouched defaults give the all-zero text.
    QCOMPARE(FileVersionText(info), QStringLiteral("Ver0.00 r0 b0"));
}

QTEST_GUILESS_MAIN(FileVersionTest)
#include "fileversion_test.moc"
