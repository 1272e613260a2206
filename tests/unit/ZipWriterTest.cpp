// The buffered writer of archives over an output that fails on its n-th write,
// part of the way through: whatever entry fails is rolled back, and everything
// written after it lands where the archive ends.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZipWriter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A file in memory. Write number failAt (1-based) writes half of its bytes and
// throws; Cut fails when told to.
class MemoryOutput : public zip::Output {
public:
    explicit MemoryOutput(unsigned failAt = 0, bool cutFails = false) : m_failAt(failAt), m_cutFails(cutFails) {}
    void Write(const void* data, size_t length) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        size_t count = ++writes == m_failAt ? length / 2 : length;
        if (file.size() < position + count)
            file.resize(position + count);
        std::copy(p, p + count, file.begin() + static_cast<std::ptrdiff_t>(position));
        position += count;
        if (count != length)
            throw std::runtime_error("disk full");
    }
    void Seek(uint64_t offset) override { position = static_cast<size_t>(offset); }
    bool Cut(uint64_t length) override
    {
        if (m_cutFails)
            return false;
        file.resize(static_cast<size_t>(length));
        position = static_cast<size_t>(length);
        return true;
    }

    Bytes file;
    size_t position = 0;
    unsigned writes = 0;

private:
    unsigned m_failAt;
    bool m_cutFails;
};

constexpr size_t kBuffer = 64;

// Entry sizes around the buffer's: inside one, across one, several at once.
const size_t kEntrySizes[] = {10, 100, 5, 64, 200, 30, 1, 63, 129, 0, 40};

Bytes EntryBytes(size_t index, size_t size)
{
    Bytes b(4 + size);
    for (size_t i = 0; i < size; ++i)
        b[4 + i] = static_cast<unsigned char>(index * 31 + i);
    return b;
}

// Writes every entry as the archive writer does: a header with a placeholder,
// the data in pieces, then the header patched; an entry that throws is rolled
// back. Returns the bytes the archive must hold, or false when the final flush
// failed (then the archive is lost anyway).
bool WriteEntries(zip::BufferedWriter& writer, Bytes& expected)
{
    for (size_t index = 0; index < sizeof(kEntrySizes) / sizeof(kEntrySizes[0]); ++index) {
        Bytes entry = EntryBytes(index, kEntrySizes[index]);
        uint64_t start = writer.End();
        try {
            const unsigned char placeholder[4] = {0xEE, 0xEE, 0xEE, 0xEE};
            writer.Append(placeholder, 4);
            for (size_t at = 4; at < entry.size(); at += 7)
                writer.Append(&entry[at], std::min<size_t>(7, entry.size() - at));
            entry[0] = static_cast<unsigned char>(index);
            entry[1] = static_cast<unsigned char>(entry.size());
            entry[2] = 0xAB;
            entry[3] = 0xCD;
            writer.Patch(start, entry.data(), 4);
        } catch (const std::runtime_error&) {
            writer.RollBack(start);
            EXPECT_EQ(writer.End(), start);
            continue;
        }
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    try {
        writer.Flush();
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

TEST(ZipWriter, WithoutFailuresEverythingLandsInOrder)
{
    MemoryOutput output;
    zip::BufferedWriter writer(output, kBuffer);
    Bytes expected;
    ASSERT_TRUE(WriteEntries(writer, expected));
    EXPECT_EQ(output.file, expected);
    EXPECT_EQ(writer.End(), expected.size());
    EXPECT_GT(output.writes, 10u);
}

TEST(ZipWriter, AWriteFailingPartWayIsRolledBackAndLaterDataLandsInPlace)
{
    MemoryOutput counting;
    {
        zip::BufferedWriter writer(counting, kBuffer);
        Bytes expected;
        WriteEntries(writer, expected);
    }
    for (unsigned failAt = 1; failAt <= counting.writes; ++failAt) {
        SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
        MemoryOutput output(failAt);
        zip::BufferedWriter writer(output, kBuffer);
        Bytes expected;
        if (!WriteEntries(writer, expected))
            continue;
        EXPECT_FALSE(writer.Broken());
        EXPECT_EQ(writer.End(), expected.size());
        ASSERT_EQ(output.file.size(), expected.size());
        EXPECT_TRUE(output.file == expected);
    }
}

TEST(ZipWriter, AFileThatCannotBeCutBreaksTheWriter)
{
    MemoryOutput output(2, true);
    zip::BufferedWriter writer(output, kBuffer);
    Bytes expected;
    WriteEntries(writer, expected);
    EXPECT_TRUE(writer.Broken());
}

}  // namespace
