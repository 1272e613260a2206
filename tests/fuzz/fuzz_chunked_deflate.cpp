// libFuzzer target for the chunked deflate stream: any bytes, cut into chunks of
// a size the input chooses, deflated on a pool of one to four threads, read in
// pieces of a size the input chooses. zlib's inflate must give the bytes back,
// the CRC-32 must be theirs, and the stream must be the one built chunk by chunk
// without threads. A reader that fails part way must leave the pool ready for
// the next entry. Queued whole after a small file, the data must give the same
// stream again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <zlib.h>

#include "ChunkedDeflater.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

class Reader : public zip::Reader {
public:
    Reader(const Bytes& data, size_t step, size_t failAt) : m_data(data), m_step(step), m_failAt(failAt) {}
    size_t Read(void* buffer, size_t length) override
    {
        if (m_position >= m_failAt)
            throw std::runtime_error("read failed");
        length = std::min({length, m_step, m_data.size() - m_position});
        if (length != 0)  // an empty input has no data pointer to copy from
            std::memcpy(buffer, m_data.data() + m_position, length);
        m_position += length;
        return length;
    }

private:
    const Bytes& m_data;
    size_t m_step;
    size_t m_failAt;
    size_t m_position = 0;
};

class Sink : public zip::Sink {
public:
    void Write(const void* data, size_t length) override
    {
        bytes.insert(bytes.end(), static_cast<const unsigned char*>(data),
                     static_cast<const unsigned char*>(data) + length);
    }
    Bytes bytes;
};

Bytes Inflate(const Bytes& compressed, size_t expected)
{
    Bytes out(expected + 1);
    z_stream z = {};
    Check(inflateInit2(&z, -MAX_WBITS) == Z_OK);
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    Check(rc == Z_STREAM_END);
    Check(z.avail_in == 0);  // nothing after the final block
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

Bytes Reference(const Bytes& data, size_t chunkSize, int level)
{
    Bytes out;
    for (size_t at = 0;; at += chunkSize) {
        size_t length = std::min(chunkSize, data.size() - at);
        size_t window = std::min<size_t>(at, zip::ChunkedDeflater::kWindowSize);
        bool last = length < chunkSize;
        Check(zip::DeflateChunk(data.data() + at, length, data.data() + at - window, window, last, level, out) == Z_OK);
        if (last)
            return out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 4)
        return 0;
    size_t chunkSize = 1 + (static_cast<size_t>(input[0]) << 6) + input[1] % 64;  // 1 .. 16 KB
    unsigned threads = 1 + input[2] % 4;
    size_t step = 1 + static_cast<size_t>(input[3]) * 97;
    int level = input[3] % 11 - 1;
    // The data: the rest, stretched so that windows and chunks fill up.
    Bytes data;
    for (int copy = 0; copy < 1 + input[1] % 8; ++copy)
        data.insert(data.end(), input + 4, input + size);
    chunkSize = std::max(chunkSize, data.size() / 48 + 1);  // a few dozen chunks at most, for speed

    zip::ChunkedDeflater deflater(threads, chunkSize);
    if (input[2] & 0x80) {
        Reader failing(data, step, data.size() / 2);
        Sink lost;
        try {
            deflater.Deflate(failing, lost, level);
            Check(data.empty());
        } catch (const std::runtime_error&) {
        }
    }
    Reader reader(data, step, static_cast<size_t>(-1));
    Sink sink;
    zip::DeflateResult r = deflater.Deflate(reader, sink, level);
    Check(r.error == zip::Error::None);
    Check(r.uncompressedSize == data.size());
    Check(r.compressedSize == sink.bytes.size());
    Check(r.crc == static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    Check(Inflate(sink.bytes, data.size()) == data);
    Check(sink.bytes == Reference(data, chunkSize, level));

    // Queued whole, behind a small file, when its chunks fit: the same stream.
    if (deflater.ChunksOf(data.size(), true) + 1 <= deflater.QueueCapacity()) {
        size_t small = std::min<size_t>(data.size(), chunkSize);
        deflater.QueueFile(data.data(), small, level, false, (input[2] & 0x40) != 0);
        deflater.QueueFile(data.data(), data.size(), level, true);
        zip::DeflateResult first = deflater.FinishOldestFile();
        Check(first.error == zip::Error::None && first.uncompressedSize == small);
        Sink smallSink;
        deflater.WriteOldestFile(smallSink);
        Check(Inflate(smallSink.bytes, small) == Bytes(data.begin(), data.begin() + small));
        deflater.PopFile();
        zip::DeflateResult queued = deflater.FinishOldestFile();
        Check(queued.error == zip::Error::None && queued.crc == r.crc && queued.compressedSize == r.compressedSize);
        Sink queuedSink;
        deflater.WriteOldestFile(queuedSink);
        Check(queuedSink.bytes == sink.bytes);
        deflater.PopFile();
    }
    return 0;
}
