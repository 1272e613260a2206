// How an entry's data is deflated: one stream on the calling thread, or, on a
// machine with more than one processor, on a pool of threads (ChunkedDeflater),
// one per processor: a file larger than a chunk in chunks, a smaller one as one
// stream; files up to a few chunks are read whole and deflated while the next
// file is read (ZipArchiveAdd.cpp), larger ones streamed.
#include "ZipArchive.h"

#include <cstdlib>

#include "ChunkedDeflater.h"

namespace {

// Files larger than one chunk are deflated in chunks: in a tree of mixed files
// most of the bytes are in files above 256 KB (84 % of the benchmark's mixed
// tree, against 47 % above 1 MB), and two chunks already keep two threads busy.
constexpr size_t kChunkSize = zip::ChunkedDeflater::kDefaultChunkSize;
// Each thread keeps a few chunks in flight: the pool's memory grows with it.
constexpr unsigned kMaxThreads = 16;
constexpr unsigned long kMaxChunkSize = 64 * 1024 * 1024;
constexpr uint64_t kMaxQueuedBytesPerThread = 1024 * 1024;
constexpr uint64_t kDeflatedHere = 4 * 1024;

// A positive number from the environment, or 0 when the variable is missing or
// holds something else.
unsigned long NumberFromEnvironment(const char* name)
{
    char text[32];
    DWORD length = GetEnvironmentVariableA(name, text, sizeof(text));
    if (length == 0 || length >= sizeof(text))
        return 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' ? value : 0;
}

}  // namespace

// One thread per processor. KV_DEFLATE_THREADS sets the number instead (1: every
// entry in one stream); KV_DEFLATE_CHUNK sets the chunk size in bytes (tests use
// both).
void ZipArchive::ChooseDeflateThreads()
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    unsigned long threads = NumberFromEnvironment("KV_DEFLATE_THREADS");
    if (threads == 0)
        threads = system.dwNumberOfProcessors;
    m_nDeflateThreads = static_cast<unsigned>(threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads);
    unsigned long chunk = NumberFromEnvironment("KV_DEFLATE_CHUNK");
    if (chunk > kMaxChunkSize)
        chunk = kMaxChunkSize;
    m_nChunkSize = chunk ? chunk : kChunkSize;
    m_chunked.reset();
}

bool ZipArchive::DeflatesHere(uint64_t size) const
{
    return size <= kDeflatedHere;
}

bool ZipArchive::DeflatesInChunks(uint64_t size) const
{
    return m_nDeflateThreads >= 2 && size > m_nChunkSize;
}

// A file is read whole and queued on the pool when its chunks (one when it is
// not cut) fit the pool's queue and it takes at most 1 MB of memory per thread:
// with the default chunks, files up to 2 MB on two processors. A file of a few
// KB is deflated on the calling thread (handing it to another costs more under
// Wine), and queued only behind others, to keep the order.
bool ZipArchive::QueuesFile(uint64_t size) const
{
    if (m_nDeflateThreads < 2 || size > kMaxQueuedBytesPerThread * m_nDeflateThreads)
        return false;
    if (DeflatesHere(size))
        return !m_queued.empty();
    uint64_t chunks = DeflatesInChunks(size) ? size / m_nChunkSize + 1 : 1;
    return chunks <= uint64_t(m_nDeflateThreads) * zip::ChunkedDeflater::kChunksPerThread;
}

uint64_t ZipArchive::DeflatedSizeBound(uint64_t size) const
{
    return zip::DeflatedSizeBound(size, DeflatesInChunks(size) ? m_nChunkSize : 0);
}

zip::DeflateResult ZipArchive::DeflateEntry(zip::Reader& reader, zip::Sink& sink, int level, uint64_t size)
{
    if (!DeflatesInChunks(size))
        return m_deflater.Deflate(reader, sink, level, m_inBuffer.data(), m_outBuffer.data());
    if (!m_chunked)
        m_chunked.reset(new zip::ChunkedDeflater(m_nDeflateThreads, m_nChunkSize));
    return m_chunked->Deflate(reader, sink, level);
}
