/*
 * Cuts one input into fixed-size chunks, or takes whole small files, and deflates them on a pool
 * of worker threads, each split chunk primed with the bytes before it. The calling thread fills
 * Chunk records and pushes them onto m_queue under m_mutex with Submit or SubmitAll. WorkerLoop
 * pops them and runs Worker::Run, and WaitFor blocks on m_done until a chunk's done flag is set.
 * Outputs are written and CRCs combined on the calling thread in submission order, so the bytes
 * never depend on thread timing. Drain must leave every chunk idle before chunks are refilled or
 * freed.
 */
#include "ChunkedDeflater.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include <zlib.h>

namespace zip {

namespace {

// Deflates one chunk with a stream that was just set up or reset for the level;
// appends the output to out.
int DeflateInto(z_stream& z, const unsigned char* data, size_t length, const unsigned char* dictionary,
                size_t dictionaryLength, bool last, std::vector<unsigned char>& out)
{
    // Raw deflate takes a dictionary only before the first deflate call after init or reset, so it
    // is set first. A chunk with dictionaryLength 0, such as a file's first chunk, gets none.
    if (dictionaryLength > 0) {
        int rc = deflateSetDictionary(&z, dictionary, static_cast<uInt>(dictionaryLength));
        if (rc != Z_OK)
            return rc;
    }
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(length);
    // A sync flush ends a middle chunk on a byte boundary, so the next chunk's output can simply
    // be appended. Only the last chunk writes the final block.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t room = deflateBound(&z, static_cast<uLong>(length)) + 16;  // the flush's empty block and some
    for (;;) {
        // Each pass grows out by room and lets deflate write into the new tail. The unused tail is
        // then trimmed, so out holds only produced bytes.
        size_t used = out.size();
        out.resize(used + room);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(room);
        int rc = deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        if (rc == Z_STREAM_ERROR)
            return rc;
        // With Z_FINISH the chunk is complete only at Z_STREAM_END. With a sync flush, space left
        // over means deflate has emitted everything. A full buffer means more may be pending, so
        // the loop goes round again with 64 KiB more.
        if (last ? rc == Z_STREAM_END : z.avail_out != 0)
            return Z_OK;
        room = 64 * 1024;
    }
}

// Appends every write to a borrowed vector; RunWhole uses it to collect a whole file's stream in
// the chunk's output, which must outlive it.
class VectorSink : public Sink {
public:
    explicit VectorSink(std::vector<unsigned char>& out) : m_out(out) {}
    void Write(const void* data, size_t length) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        m_out.insert(m_out.end(), p, p + length);
    }

private:
    std::vector<unsigned char>& m_out;
};

}  // namespace

// Chunks are reused from entry to entry. MakeChunks sizes input to the chunk size and dictionary
// to the window, and data and dictionaryData may point into them. The fields above output are set
// before submitting. output, crc and zlibCode are written by the thread that runs the chunk and
// read by the caller only after WaitFor sees done.
struct ChunkedDeflater::Chunk {
    std::vector<unsigned char> input;       // a chunk Deflate reads: chunk-size bytes
    std::vector<unsigned char> dictionary;  // and the window before it
    const unsigned char* data = nullptr;    // the bytes to deflate: in input, or in a queued file's data
    size_t length = 0;
    const unsigned char* dictionaryData = nullptr;
    size_t dictionaryLength = 0;
    bool last = false;
    bool whole = false;                     // a whole file, deflated as one stream by Deflater
    int level = Z_DEFAULT_COMPRESSION;

    std::vector<unsigned char> output;      // set by the thread that deflates it
    uint32_t crc = 0;
    int zlibCode = Z_OK;
    // Starts true, so WaitFor on a chunk never submitted returns at once.
    bool done = true;                       // under the mutex
};


// One deflating thread and its zlib stream, set up once and reset per chunk;
// for whole files a Deflater and its copy buffers, made with the first.
struct ChunkedDeflater::Worker {
    z_stream z = {};
    // Whether z has been initialized, which decides between reset and init in Run and whether the
    // destructor ends it.
    bool open = false;
    // deflateReset keeps the level the stream was made with, so the level is remembered to detect
    // a change.
    int level = 0;
    std::unique_ptr<Deflater> files;
    std::vector<unsigned char> inBuffer;
    std::vector<unsigned char> outBuffer;
    std::thread thread;

    ~Worker()
    {
        if (open)
            deflateEnd(&z);
    }

    // Never throws: every failure ends up in c.zlibCode, which the caller checks after WaitFor.
    void Run(Chunk& c) noexcept
    {
        c.output.clear();
        if (c.whole) {
            RunWhole(c);
            return;
        }
        // The CRC covers only this chunk's bytes. Deflate and FinishOldestFile join the chunks'
        // CRCs in order with crc32_combine.
        c.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), c.data, static_cast<uInt>(c.length)));
        try {
            if (open && level != c.level) {
                deflateEnd(&z);
                open = false;
            }
            // -MAX_WBITS selects raw deflate with a 32 KB window and no header or trailer, so the
            // chunk outputs join into one stream.
            int rc = open ? deflateReset(&z) : deflateInit2(&z, c.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            if (rc != Z_OK) {
                c.zlibCode = rc;
                return;
            }
            open = true;
            level = c.level;
            c.zlibCode = DeflateInto(z, c.data, c.length, c.dictionaryData, c.dictionaryLength, c.last, c.output);
        } catch (const std::bad_alloc&) {
            c.zlibCode = Z_MEM_ERROR;
        }
    }

    // A whole file goes through Deflater, which also computes its CRC. The Deflater and its two
    // copy buffers are made with the first whole file this worker sees and kept for later ones.
    void RunWhole(Chunk& c) noexcept
    {
        try {
            if (!files) {
                files.reset(new Deflater);
                inBuffer.resize(kCopyBufferSize);
                outBuffer.resize(kCopyBufferSize);
            }
            MemoryReader reader(c.data, c.length);
            VectorSink sink(c.output);
            DeflateResult result = files->Deflate(reader, sink, c.level, inBuffer.data(), outBuffer.data());
            c.crc = result.crc;
            // Reduces the Deflater's result to one zlib code: Z_OK on success, its zlib code when
            // it has one, else Z_STREAM_ERROR, so a failure never reads as Z_OK.
            c.zlibCode = result.error == Error::None ? Z_OK : result.zlibCode != Z_OK ? result.zlibCode : Z_STREAM_ERROR;
        } catch (const std::bad_alloc&) {
            c.zlibCode = Z_MEM_ERROR;
        }
    }
};

// Zero threads becomes 1 and a chunk size of 0 becomes 1. Nothing is allocated until Start.
ChunkedDeflater::ChunkedDeflater(unsigned threads, size_t chunkSize)
    : m_nThreads(std::max(1u, threads)), m_nChunkSize(std::max<size_t>(1, chunkSize))
{
}

ChunkedDeflater::~ChunkedDeflater()
{
    Stop();
}

// For each chunk in flight: input, a worst-case output and its dictionary, plus the shared window.
// Example with one thread and 262144-byte chunks: 8 chunks, output 262144 + 262 + 65536 = 327942,
// so 8 × (262144 + 327942 + 32768) + 32768 = 5015600 bytes.
size_t ChunkedDeflater::BufferBytes() const
{
    size_t chunks = QueueCapacity();
    size_t output = m_nChunkSize + m_nChunkSize / 1000 + 64 * 1024;  // incompressible data grows a little
    return chunks * (m_nChunkSize + output + kWindowSize) + kWindowSize;
}

size_t ChunkedDeflater::RunningThreads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workers.size();
}

void ChunkedDeflater::MakeChunks()
{
    // Chunks are made once and stay until Stop clears them.
    if (!m_chunks.empty())
        return;
    size_t count = QueueCapacity();
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<Chunk> chunk(new Chunk);
        chunk->input.resize(m_nChunkSize);
        chunk->dictionary.resize(kWindowSize);
        m_chunks.push_back(std::move(chunk));
    }
    // Pushed in reverse, so popping from the back hands out m_chunks[0] first.
    for (size_t i = count; i-- > 0;)
        m_freeChunks.push_back(m_chunks[i].get());
    m_window.resize(kWindowSize);
}

void ChunkedDeflater::Start()
{
    MakeChunks();
    StartThreads();
}

void ChunkedDeflater::StartThreads()
{
    if (!m_workers.empty())
        return;
    m_workers.reserve(m_nThreads);
    for (unsigned i = 0; i < m_nThreads; ++i) {
        std::unique_ptr<Worker> worker(new Worker);
        try {
            // Worker is held by unique_ptr, so the reference the thread keeps stays valid as
            // m_workers grows.
            worker->thread = std::thread(&ChunkedDeflater::WorkerLoop, this, std::ref(*worker));
        } catch (const std::system_error&) {
            break;  // the threads that did start do the work; with none, the caller does
        }
        // Added under the mutex because RunningThreads reads m_workers from other threads.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.push_back(std::move(worker));
    }
}

void ChunkedDeflater::Stop()
{
    // Drain first so no thread is inside a chunk. m_bStopping then makes every WorkerLoop return.
    // After the joins all pool state is cleared and the flag reset, so a later Start builds
    // everything again.
    Drain();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_work.notify_all();
    for (std::unique_ptr<Worker>& worker : m_workers)
        worker->thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workers.clear();
    m_files.clear();
    m_nQueuedChunks = 0;
    m_freeChunks.clear();
    m_chunks.clear();
    m_window.clear();
    m_bStopping = false;
}

// The mutex is held except while deflating. m_nBusy counts chunks taken off the queue but not yet
// done, which Drain waits on. Stopping is checked before the queue, so chunks still queued are not
// run.
void ChunkedDeflater::WorkerLoop(Worker& worker)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_bStopping || !m_queue.empty(); });
        if (m_bStopping)
            return;
        Chunk* chunk = m_queue.front();
        m_queue.pop_front();
        ++m_nBusy;
        lock.unlock();
        worker.Run(*chunk);
        lock.lock();
        // done is set under the mutex and every waiter is woken, because WaitFor and Drain wait on
        // different conditions over the same condition variable.
        chunk->done = true;
        --m_nBusy;
        m_done.notify_all();
    }
}

void ChunkedDeflater::Submit(Chunk& chunk)
{
    // With no threads the chunk runs at once on a temporary Worker, whose zlib stream is made and
    // ended for this chunk alone.
    if (m_workers.empty()) {
        // No thread could be started: deflate it here, in order all the same.
        Worker worker;
        worker.Run(chunk);
        chunk.done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared under the mutex before queueing, so a WaitFor cannot see the done of the chunk's
        // previous use.
        chunk.done = false;
        m_queue.push_back(&chunk);
    }
    m_work.notify_one();
}

void ChunkedDeflater::WaitFor(Chunk& chunk)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&chunk] { return chunk.done; });
}

// Drops the chunks still queued and waits for those being deflated, so that
// every chunk is idle again and may be refilled.
void ChunkedDeflater::Drain()
{
    // Queued chunks are marked done without running, so their output and zlibCode remain from
    // whatever last ran in them.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (Chunk* chunk : m_queue)
        chunk->done = true;
    m_queue.clear();
    m_done.wait(lock, [this] { return m_nBusy == 0; });
}

// Reads the next chunk: up to the chunk size, less only at the end of the data.
// The chunk's dictionary is the window as it stands; the window then moves on.
size_t ChunkedDeflater::Fill(Reader& reader, Chunk& chunk)
{
    std::memcpy(chunk.dictionary.data(), m_window.data(), m_nWindowLength);
    chunk.dictionaryData = chunk.dictionary.data();
    chunk.dictionaryLength = m_nWindowLength;
    chunk.data = chunk.input.data();
    chunk.whole = false;
    size_t got = 0;
    // Short reads are allowed; only a read of 0 ends the data, leaving the chunk short.
    while (got < m_nChunkSize) {
        size_t n = reader.Read(chunk.input.data() + got, m_nChunkSize - got);
        if (n == 0)
            break;
        got += n;
    }
    chunk.length = got;
    // Example: the window holds 10000 bytes and 5000 are read. keep = min(10000, 32768 − 5000) =
    // 10000, so the window becomes 15000 bytes, the old tail followed by the new bytes. A read of
    // 32768 or more replaces the window with the chunk's last 32768 bytes.
    if (got >= kWindowSize) {
        std::memcpy(m_window.data(), chunk.input.data() + got - kWindowSize, kWindowSize);
        m_nWindowLength = kWindowSize;
    } else {
        size_t keep = std::min(m_nWindowLength, kWindowSize - got);
        std::memmove(m_window.data(), m_window.data() + m_nWindowLength - keep, keep);
        std::memcpy(m_window.data() + keep, chunk.input.data(), got);
        m_nWindowLength = keep + got;
    }
    return got;
}

DeflateResult ChunkedDeflater::Deflate(Reader& reader, Sink& sink, int level)
{
    // Deflate uses every chunk as its ring, so chunks held by queued files would be overwritten.
    if (!m_files.empty())
        throw std::logic_error("files are queued on the pool");
    DeflateResult result;
    result.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    Start();
    // Each entry starts without history, so its first chunk gets no dictionary.
    m_nWindowLength = 0;

    // Whatever leaves this function, the pool is idle afterwards.
    struct DrainOnExit {
        ChunkedDeflater& deflater;
        // Runs on every return and on anything the reader or sink throws, so no thread still
        // writes into a chunk the next call refills.
        ~DrainOnExit() { deflater.Drain(); }
    } drain{*this};

    // read and written count chunks submitted and chunks written. Keeping read − written below the
    // ring size means a slot is refilled only after its output has gone to the sink.
    const uint64_t ring = m_chunks.size();
    uint64_t read = 0;
    uint64_t written = 0;
    bool end = false;
    while (!end || written < read) {
        while (!end && read - written < ring) {
            Chunk& chunk = *m_chunks[static_cast<size_t>(read % ring)];
            chunk.level = level;
            // A short fill marks the end. Data that is an exact multiple of the chunk size ends
            // with an empty chunk holding only the final block: 524288 bytes in 262144-byte chunks
            // give 262144, 262144 and 0.
            end = Fill(reader, chunk) < m_nChunkSize;
            chunk.last = end;
            Submit(chunk);
            ++read;
        }
        Chunk& chunk = *m_chunks[static_cast<size_t>(written % ring)];
        // Waiting on the oldest chunk keeps the output in input order, however the threads finish.
        WaitFor(chunk);
        if (chunk.zlibCode != Z_OK) {
            result.error = Error::CompressionError;
            result.zlibCode = chunk.zlibCode;
            return result;
        }
        if (!chunk.output.empty())
            sink.Write(chunk.output.data(), chunk.output.size());
        // crc32_combine needs the second piece's length to append its CRC to the running one.
        result.crc = static_cast<uint32_t>(crc32_combine(result.crc, chunk.crc, static_cast<z_off_t>(chunk.length)));
        result.uncompressedSize += chunk.length;
        result.compressedSize += chunk.output.size();
        ++written;
    }
    return result;
}

void ChunkedDeflater::SubmitAll(const std::vector<Chunk*>& chunks)
{
    if (m_workers.empty()) {
        for (Chunk* chunk : chunks)
            Submit(*chunk);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Chunk* chunk : chunks) {
            chunk->done = false;
            m_queue.push_back(chunk);
        }
    }
    // A single chunk needs only one thread woken.
    if (chunks.size() == 1)
        m_work.notify_one();
    else
        m_work.notify_all();
}

void ChunkedDeflater::QueueFile(const unsigned char* data, size_t length, int level, bool inChunks, bool here)
{
    Start();
    const size_t count = ChunksOf(length, inChunks);
    // A whole file must fit one chunk's input buffer. Example for split files: 600000 bytes in
    // 262144-byte chunks give 600000/262144 + 1 = 3 chunks, of 262144, 262144 and 75712 bytes.
    if (count > m_freeChunks.size() || (!inChunks && length > m_nChunkSize))
        throw std::logic_error("no room in the pool for the file");
    m_files.emplace_back();
    File& file = m_files.back();
    for (size_t i = 0; i < count; ++i) {
        Chunk& chunk = *m_freeChunks.back();
        m_freeChunks.pop_back();
        size_t at = i * m_nChunkSize;
        chunk.length = inChunks ? std::min(m_nChunkSize, length - at) : length;
        if (chunk.length != 0)
            std::memcpy(chunk.input.data(), data + at, chunk.length);
        chunk.data = chunk.input.data();
        // The dictionary is copied straight from the file's own data: the up to 32 KB before this
        // chunk, so Fill's window is not used.
        chunk.dictionaryLength = std::min(at, kWindowSize);
        if (chunk.dictionaryLength != 0)
            std::memcpy(chunk.dictionary.data(), data + at - chunk.dictionaryLength, chunk.dictionaryLength);
        chunk.dictionaryData = chunk.dictionary.data();
        chunk.last = i + 1 == count;
        chunk.whole = !inChunks;
        chunk.level = level;
        file.chunks.push_back(&chunk);
    }
    m_nQueuedChunks += count;
    // A file deflated here still takes its place in m_files and is taken back like the others.
    if (here && !inChunks) {
        if (!m_caller)
            m_caller.reset(new Worker);
        m_caller->Run(*file.chunks[0]);
        return;
    }
    SubmitAll(file.chunks);
}

bool ChunkedDeflater::OldestFileDone() const
{
    // m_files belongs to the caller's thread, so only the done flags need the mutex.
    const File& file = m_files.front();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Chunk* chunk : file.chunks) {
        if (!chunk->done)
            return false;
    }
    return true;
}

DeflateResult ChunkedDeflater::FinishOldestFile()
{
    const File& file = m_files.front();
    DeflateResult result;
    result.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    for (Chunk* chunk : file.chunks) {
        WaitFor(*chunk);
        if (chunk->zlibCode != Z_OK) {
            // On failure the sums so far are discarded and only the error is reported.
            result = DeflateResult();
            result.error = Error::CompressionError;
            result.zlibCode = chunk->zlibCode;
            return result;
        }
        // A whole file's chunk already carries the file's CRC; split chunks are combined in order.
        result.crc = chunk->whole ? chunk->crc
                                  : static_cast<uint32_t>(crc32_combine(result.crc, chunk->crc,
                                                                        static_cast<z_off_t>(chunk->length)));
        result.uncompressedSize += chunk->length;
        result.compressedSize += chunk->output.size();
    }
    return result;
}

void ChunkedDeflater::WriteOldestFile(Sink& sink) const
{
    for (const Chunk* chunk : m_files.front().chunks) {
        if (!chunk->output.empty())
            sink.Write(chunk->output.data(), chunk->output.size());
    }
}

// Chunks go back to the free list in reverse, so the next file pops them in the same order.
// DropFiles drains before popping, so no thread still writes into them.
void ChunkedDeflater::PopFile()
{
    File& file = m_files.front();
    m_nQueuedChunks -= file.chunks.size();
    for (size_t i = file.chunks.size(); i-- > 0;)
        m_freeChunks.push_back(file.chunks[i]);
    m_files.pop_front();
}

void ChunkedDeflater::DropFiles()
{
    Drain();
    while (!m_files.empty())
        PopFile();
}

// Builds the same stream as Worker::Run, but with a stream made and ended for this one chunk.
int DeflateChunk(const unsigned char* data, size_t length, const unsigned char* dictionary, size_t dictionaryLength,
                 bool last, int level, std::vector<unsigned char>& out)
{
    z_stream z = {};
    int rc = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
        return rc;
    rc = DeflateInto(z, data, length, dictionary, dictionaryLength, last, out);
    deflateEnd(&z);
    return rc;
}

uint64_t DeflatedSizeBound(uint64_t size, size_t chunkSize)
{
    const uint64_t kPerChunk = 16;
    // Example: 1048576 bytes in 262144-byte chunks give 1048576 + 512 + 4096 = 1053184, plus (4 +
    // 1) × 16 = 80 for the chunks, 1053264 in all. The + 1 covers a last, possibly empty chunk.
    uint64_t bound = size + (size >> 11) + 4096;
    if (chunkSize > 0)
        bound += (size / chunkSize + 1) * kPerChunk;
    return bound;
}

}  // namespace zip
