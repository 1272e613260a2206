// The chunked deflate stream: whatever the data, the chunk size and the number
// of threads, zlib's own inflate gives the input back, the CRC-32 is the input's,
// and the bytes are the same for every number of threads. What the reader or
// the sink throws leaves the pool idle and ready for the next entry.
#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ChunkedDeflater.h"
#include "ZipTestSupport.h"

using namespace ziptest;

namespace {

// The stream as the chunks make it, built chunk by chunk on this thread.
Bytes ReferenceStream(const Bytes& data, size_t chunkSize, int level)
{
    Bytes out;
    size_t at = 0;
    for (;;) {
        size_t length = std::min(chunkSize, data.size() - at);
        size_t window = std::min<size_t>(at, zip::ChunkedDeflater::kWindowSize);
        bool last = length < chunkSize;
        EXPECT_EQ(Z_OK, zip::DeflateChunk(data.data() + at, length, data.data() + at - window, window, last, level, out));
        at += length;
        if (last)
            return out;
    }
}

// Random bytes with runs of text in them, so that chunks meet both kinds.
Bytes MixedBytes(size_t length, uint32_t seed)
{
    Bytes text = TextBytes(length);
    Bytes random = RandomBytes(length, seed);
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = (i / 40000) % 3 == 1 ? random[i] : text[i];
    return out;
}

struct StreamCase {
    const char* name;
    Bytes data;
    size_t chunkSize;
    size_t step;  // the largest piece the reader hands out
};

std::vector<StreamCase> StreamCases()
{
    const size_t kb = 1024;
    return {
        {"empty", {}, 64 * kb, 64 * kb},
        {"one byte", {'k'}, 64 * kb, 64 * kb},
        {"less than a chunk", TextBytes(50 * kb), 64 * kb, 64 * kb},
        {"exactly one chunk", TextBytes(64 * kb), 64 * kb, 64 * kb},
        {"exactly three chunks", TextBytes(192 * kb), 64 * kb, 5000},
        {"text, chunks smaller than the window", TextBytes(300 * kb), 10 * kb, 4097},
        {"text, one-byte chunks at the start", TextBytes(3000), 1, 7},
        {"random, chunks of the window's size", RandomBytes(400 * kb + 3, 11), 32 * kb, 65535},
        {"mixed, odd chunk size", MixedBytes(900 * kb, 12), 100 * kb + 7, 65535},
        {"mixed, default chunk size", MixedBytes(1700 * kb, 13), zip::ChunkedDeflater::kDefaultChunkSize, 1 << 20},
        {"zeros", Bytes(700 * kb, 0), 128 * kb, 65535},
    };
}

}  // namespace

TEST(ChunkedDeflater, InflatesToTheInputWithTheSameBytesOnAnyNumberOfThreads)
{
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        Bytes reference = ReferenceStream(c.data, c.chunkSize, Z_DEFAULT_COMPRESSION);
        for (unsigned threads : {1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(threads);
            zip::ChunkedDeflater deflater(threads, c.chunkSize);
            MemoryReader reader(c.data, c.step);
            MemorySink sink;
            zip::DeflateResult r = deflater.Deflate(reader, sink, Z_DEFAULT_COMPRESSION);
            ASSERT_EQ(zip::Error::None, r.error);
            EXPECT_EQ(Crc32(c.data), r.crc);
            EXPECT_EQ(c.data.size(), r.uncompressedSize);
            EXPECT_EQ(sink.bytes.size(), r.compressedSize);
            EXPECT_TRUE(sink.bytes == reference);
            Bytes inflated;
            ASSERT_TRUE(RawInflate(sink.bytes, inflated));
            EXPECT_TRUE(inflated == c.data);
        }
    }
}

TEST(ChunkedDeflater, RandomDataAndChunkSizesRoundTrip)
{
    std::mt19937 random(20261213);
    zip::ChunkedDeflater shared(2, 4096);  // one pool for many entries in a row
    for (int round = 0; round < 40; ++round) {
        size_t length = random() % (600 * 1024);
        size_t chunkSize = 1000 + random() % (200 * 1024);
        Bytes data = round % 2 ? MixedBytes(length, round) : RandomBytes(length, round);
        int level = static_cast<int>(random() % 11) - 1;  // -1 .. 9
        SCOPED_TRACE(testing::Message() << "length " << length << ", chunk " << chunkSize << ", level " << level);

        zip::ChunkedDeflater deflater(1 + random() % 4, chunkSize);
        MemoryReader reader(data, 1 + random() % (128 * 1024));
        MemorySink sink;
        zip::DeflateResult r = deflater.Deflate(reader, sink, level);
        ASSERT_EQ(zip::Error::None, r.error);
        EXPECT_EQ(Crc32(data), r.crc);
        Bytes inflated;
        ASSERT_TRUE(RawInflate(sink.bytes, inflated));
        EXPECT_TRUE(inflated == data);
        EXPECT_TRUE(sink.bytes == ReferenceStream(data, chunkSize, level));

        MemoryReader again(data, 65535);
        MemorySink sharedSink;
        ASSERT_EQ(zip::Error::None, shared.Deflate(again, sharedSink, level).error);
        ASSERT_TRUE(RawInflate(sharedSink.bytes, inflated));
        EXPECT_TRUE(inflated == data);
    }
}

TEST(ChunkedDeflater, IsWithinOnePercentOfASingleStream)
{
    Bytes data = TextBytes(4 << 20);
    MemoryReader single(data, zip::kCopyBufferSize);
    MemorySink one;
    Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
    ASSERT_EQ(zip::Error::None, zip::DeflateData(single, one, Z_DEFAULT_COMPRESSION, in.data(), out.data()).error);

    zip::ChunkedDeflater deflater(2);
    MemoryReader reader(data, 1 << 20);
    MemorySink chunked;
    ASSERT_EQ(zip::Error::None, deflater.Deflate(reader, chunked, Z_DEFAULT_COMPRESSION).error);
    EXPECT_LE(chunked.bytes.size(), one.bytes.size() + one.bytes.size() / 100);
}

// The bound the writer takes to choose ZIP64 sizes before an entry's data is
// written holds for data that does not shrink, in one stream and in chunks of
// any size, down to a byte, at every level.
TEST(ChunkedDeflater, IncompressibleDataStaysWithinTheSizeBound)
{
    const Bytes data = RandomBytes(300 * 1024 + 17, 5);
    Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
    for (int level : {0, 1, 6, 9}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        MemoryReader single(data, zip::kCopyBufferSize);
        MemorySink one;
        ASSERT_EQ(zip::Error::None, zip::DeflateData(single, one, level, in.data(), out.data()).error);
        EXPECT_LE(one.bytes.size(), zip::DeflatedSizeBound(data.size()));
        for (size_t chunkSize : {size_t(1), size_t(7), size_t(1000), size_t(16384), size_t(65536)}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunkSize);
            Bytes part(data.begin(), data.begin() + std::min(data.size(), chunkSize * 2000));
            zip::ChunkedDeflater deflater(2, chunkSize);
            MemoryReader reader(part, 65536);
            MemorySink chunked;
            ASSERT_EQ(zip::Error::None, deflater.Deflate(reader, chunked, level).error);
            EXPECT_LE(chunked.bytes.size(), zip::DeflatedSizeBound(part.size(), chunkSize));
        }
    }
}

TEST(ChunkedDeflater, ABadLevelIsACompressionError)
{
    Bytes data = TextBytes(300 * 1024);
    zip::ChunkedDeflater deflater(2, 64 * 1024);
    MemoryReader reader(data, 65535);
    MemorySink sink;
    zip::DeflateResult r = deflater.Deflate(reader, sink, 10);
    EXPECT_EQ(zip::Error::CompressionError, r.error);
    EXPECT_EQ(Z_STREAM_ERROR, r.zlibCode);
    EXPECT_TRUE(sink.bytes.empty());

    MemoryReader again(data, 65535);
    MemorySink good;
    ASSERT_EQ(zip::Error::None, deflater.Deflate(again, good, 6).error);
    Bytes inflated;
    ASSERT_TRUE(RawInflate(good.bytes, inflated));
    EXPECT_TRUE(inflated == data);
}

namespace {

// Fails after a number of bytes or of calls, as a file that cannot be read to
// its end or a disk that fills up.
class FailingReader : public zip::Reader {
public:
    FailingReader(const Bytes& data, size_t failAt) : m_data(data), m_failAt(failAt) {}
    size_t Read(void* buffer, size_t length) override
    {
        if (m_position >= m_failAt)
            throw std::runtime_error("read failed");
        length = std::min({length, m_data.size() - m_position, m_failAt - m_position, size_t(7000)});
        std::memcpy(buffer, m_data.data() + m_position, length);
        m_position += length;
        return length;
    }

private:
    const Bytes& m_data;
    size_t m_failAt;
    size_t m_position = 0;
};

class FailingSink : public zip::Sink {
public:
    explicit FailingSink(int failAt) : m_failAt(failAt) {}
    void Write(const void* data, size_t length) override
    {
        if (++m_calls >= m_failAt)
            throw std::runtime_error("disk full");
        bytes.insert(bytes.end(), static_cast<const unsigned char*>(data),
                     static_cast<const unsigned char*>(data) + length);
    }
    Bytes bytes;

private:
    int m_failAt;
    int m_calls = 0;
};

}  // namespace

TEST(ChunkedDeflater, AFailingReaderOrSinkLeavesThePoolIdleAndReady)
{
    Bytes data = MixedBytes(1200 * 1024, 21);
    const size_t chunk = 64 * 1024;
    Bytes reference = ReferenceStream(data, chunk, Z_DEFAULT_COMPRESSION);
    struct Failure {
        const char* name;
        size_t readFailsAt;  // bytes
        int sinkFailsAt;     // calls
    };
    const Failure failures[] = {
        {"read fails at once", 0, 1000},
        {"read fails in the first chunk", 1000, 1000},
        {"read fails with chunks in flight", 7 * chunk + 5, 1000},
        {"read fails near the end", data.size() - 1, 1000},
        {"first write fails", data.size() + 1, 1},
        {"a later write fails", data.size() + 1, 6},
    };
    zip::ChunkedDeflater deflater(2, chunk);
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        FailingReader reader(data, f.readFailsAt);
        FailingSink sink(f.sinkFailsAt);
        EXPECT_THROW(deflater.Deflate(reader, sink, Z_DEFAULT_COMPRESSION), std::runtime_error);
        // The next entry comes out whole, as if nothing had happened.
        MemoryReader good(data, 65535);
        MemorySink out;
        zip::DeflateResult r = deflater.Deflate(good, out, Z_DEFAULT_COMPRESSION);
        ASSERT_EQ(zip::Error::None, r.error);
        EXPECT_EQ(Crc32(data), r.crc);
        EXPECT_TRUE(out.bytes == reference);
    }
    EXPECT_EQ(2u, deflater.RunningThreads());
    deflater.Stop();
    EXPECT_EQ(0u, deflater.RunningThreads());
}

// Files queued on the pool come back in the order they were queued: a whole one
// the very stream Deflater makes of it on the calling thread (read in pieces of
// the copy buffer's size, as a file is), at every level, deflated on a thread
// of the pool or on the calling thread; one in chunks the stream Deflate makes
// of it. Deflate works between queued files, and files dropped or left queued
// when the pool stops leave no thread behind.
TEST(ChunkedDeflater, QueuedFilesAreTheStreamsOfTheirKindInTheOrderQueued)
{
    const size_t chunk = 16 * 1024;
    struct File {
        Bytes data;
        int level;
        bool inChunks;
        bool here = false;
    };
    std::vector<File> files;
    for (int i = 0; i < 40; ++i) {
        bool inChunks = i % 4 == 3;
        size_t length = i % 5 == 0 ? size_t(i) : size_t(i) * 2897 % (inChunks ? 4 * chunk : chunk + 1);  // up to four chunks: room on one thread
        files.push_back({i % 3 ? MixedBytes(length, i) : RandomBytes(length, i), i % 11 - 1, inChunks, i % 6 == 2});
    }
    files.push_back({TextBytes(chunk), 0, false});      // stored blocks, whose cuts follow the pieces read
    files.push_back({TextBytes(3 * chunk), 6, true});  // ends with an empty chunk
    Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
    std::vector<Bytes> expected;
    for (const File& f : files) {
        if (f.inChunks) {
            expected.push_back(ReferenceStream(f.data, chunk, f.level));
            continue;
        }
        MemoryReader reader(f.data, zip::kCopyBufferSize);
        MemorySink sink;
        ASSERT_EQ(zip::Error::None, zip::DeflateData(reader, sink, f.level, in.data(), out.data()).error);
        expected.push_back(sink.bytes);
    }

    for (unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(threads);
        zip::ChunkedDeflater deflater(threads, chunk);
        size_t taken = 0;
        auto take = [&] {
            zip::DeflateResult r = deflater.FinishOldestFile();
            ASSERT_EQ(zip::Error::None, r.error);
            EXPECT_EQ(Crc32(files[taken].data), r.crc);
            EXPECT_EQ(files[taken].data.size(), r.uncompressedSize);
            MemorySink sink;
            deflater.WriteOldestFile(sink);
            EXPECT_EQ(sink.bytes.size(), r.compressedSize);
            EXPECT_TRUE(sink.bytes == expected[taken]) << "file " << taken;
            deflater.PopFile();
            ++taken;
        };
        auto queue = [&](const File& f) {
            size_t need = deflater.ChunksOf(f.data.size(), f.inChunks);
            while (deflater.QueuedChunks() + need > deflater.QueueCapacity())
                take();
            deflater.QueueFile(f.data.data(), f.data.size(), f.level, f.inChunks, f.here);
            EXPECT_LE(deflater.QueuedChunks(), deflater.QueueCapacity());
        };
        for (const File& f : files)
            queue(f);
        while (deflater.QueuedFiles() > 0)
            take();
        EXPECT_EQ(files.size(), taken);

        // Deflate after files, files after Deflate; a file that has no room is refused.
        Bytes large = MixedBytes(500 * 1024, 3);
        MemoryReader reader(large, 65535);
        MemorySink sink;
        ASSERT_EQ(zip::Error::None, deflater.Deflate(reader, sink, Z_DEFAULT_COMPRESSION).error);
        EXPECT_TRUE(sink.bytes == ReferenceStream(large, chunk, Z_DEFAULT_COMPRESSION));
        EXPECT_THROW(deflater.QueueFile(large.data(), large.size(), 6, true), std::logic_error);
        for (int i = 0; i < 3; ++i)
            deflater.QueueFile(files[i].data.data(), files[i].data.size(), files[i].level, false);
        EXPECT_THROW(deflater.Deflate(reader, sink, Z_DEFAULT_COMPRESSION), std::logic_error);
        deflater.DropFiles();
        EXPECT_EQ(0u, deflater.QueuedFiles());
        EXPECT_EQ(0u, deflater.QueuedChunks());
        taken = 1;
        queue(files[1]);
        take();
        for (int i = 0; i < 4; ++i)
            queue(files[i]);
        deflater.Stop();  // with files queued
        EXPECT_EQ(0u, deflater.RunningThreads());
        EXPECT_EQ(0u, deflater.QueuedFiles());
    }
}
