// Deflating one large entry on several threads. The entry's data is cut into
// chunks of a fixed size; each chunk is deflated on a thread of a small pool,
// primed with the 32 KB of data before it, and ends on a byte boundary (a sync
// flush), the last one with the final block. Written one after the other the
// chunks make one ordinary raw deflate stream that every reader inflates, a
// fraction of a percent larger than a single stream. The CRC-32 is taken chunk
// by chunk and combined.
//
// The stream depends only on the data, the level and the chunk size, never on
// the number of threads or their timing: the same file gives the same bytes.
// Reading the data and writing the stream happen on the calling thread only, so
// whatever the reader or the sink throws leaves Deflate as it would a single
// stream, after every chunk in flight has been finished and dropped.
//
// The same pool deflates whole small files, each as one stream, while the
// caller reads the next: the caller queues a file's data and takes the files
// back in the order it queued them (see QueueFile).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ZipDirectory.h"

namespace zip {

class ChunkedDeflater {
public:
    static constexpr size_t kDefaultChunkSize = 256 * 1024;
    static constexpr unsigned kChunksPerThread = 8;  // in flight: being read, queued, deflated or written
    static constexpr size_t kWindowSize = 32 * 1024;

    // threads: the deflating threads of the pool (at least 1); they start with the
    // first Deflate and run until Stop or the destructor. chunkSize: at least 1.
    ChunkedDeflater(unsigned threads, size_t chunkSize = kDefaultChunkSize);
    ~ChunkedDeflater();
    ChunkedDeflater(const ChunkedDeflater&) = delete;
    ChunkedDeflater& operator=(const ChunkedDeflater&) = delete;

    unsigned Threads() const { return m_nThreads; }
    size_t ChunkSize() const { return m_nChunkSize; }
    // The most memory the chunks in flight take (input, output and window),
    // besides two zlib streams of about 270 KB each and 128 KB of copy buffers
    // per thread.
    size_t BufferBytes() const;

    // Deflates everything reader supplies (raw deflate, the given zlib level) into
    // sink, computing the CRC-32 of the input. Reader and sink are called on the
    // calling thread only; what they throw passes through once the pool is idle.
    DeflateResult Deflate(Reader& reader, Sink& sink, int level);

    // Ends the pool's threads and waits for them, dropping the files still
    // queued; the next Deflate or QueueFile starts them again.
    void Stop();

    // Queued files. QueueFile copies data[0, length), a file that the caller
    // read, into the pool's chunks, to be deflated at the level: whole, as one
    // stream (length at most a chunk), byte for byte what Deflater makes of it
    // on the calling thread; or in chunks, byte for byte what Deflate makes of
    // it. The caller reads its next file while the pool deflates the ones
    // before; files are finished and taken in the order they were queued, and
    // their chunks (a whole file is one) take at most QueueCapacity() at a time:
    // the caller takes files until the next one has room. here deflates a
    // whole file on the calling thread instead, for a file so small that handing
    // it to a thread would cost more than deflating it. Deflate wants none
    // queued. All of these are called on one thread, the caller's.
    size_t QueueCapacity() const { return static_cast<size_t>(m_nThreads) * kChunksPerThread; }
    size_t ChunksOf(uint64_t length, bool inChunks) const { return inChunks ? static_cast<size_t>(length / m_nChunkSize) + 1 : 1; }
    size_t QueuedFiles() const { return m_files.size(); }
    size_t QueuedChunks() const { return m_nQueuedChunks; }
    void QueueFile(const unsigned char* data, size_t length, int level, bool inChunks, bool here = false);
    // Whether the oldest queued file is deflated (there must be one).
    bool OldestFileDone() const;
    // Waits for the oldest queued file and gives its result; WriteOldestFile
    // then writes its stream to sink (as often as asked) until PopFile.
    DeflateResult FinishOldestFile();
    void WriteOldestFile(Sink& sink) const;
    void PopFile();
    // Drops every queued file, waiting for those being deflated.
    void DropFiles();

    // How many of the pool's threads are running (for tests).
    size_t RunningThreads() const;

private:
    struct Chunk;
    struct Worker;
    struct File {  // a queued file: the chunks it is cut into (one when whole), in order
        std::vector<Chunk*> chunks;
    };

    void Start();
    void StartThreads();
    void MakeChunks();
    void WorkerLoop(Worker& worker);
    void Submit(Chunk& chunk);
    void SubmitAll(const std::vector<Chunk*>& chunks);
    void WaitFor(Chunk& chunk);
    void Drain();
    size_t Fill(Reader& reader, Chunk& chunk);

    const unsigned m_nThreads;
    const size_t m_nChunkSize;

    // The chunks, made with the first entry: a ring for Deflate, or a free list
    // for queued files, reused from entry to entry.
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::vector<Chunk*> m_freeChunks;
    std::vector<unsigned char> m_window;           // the last bytes read, for the next chunk's dictionary
    size_t m_nWindowLength = 0;
    std::deque<File> m_files;  // files queued, oldest first
    std::unique_ptr<Worker> m_caller;  // the calling thread's streams, for files deflated here
    size_t m_nQueuedChunks = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;  // a chunk was queued, or the pool stops
    std::condition_variable m_done;  // a chunk was finished
    std::deque<Chunk*> m_queue;
    unsigned m_nBusy = 0;            // chunks being deflated right now
    bool m_bStopping = false;
    std::vector<std::unique_ptr<Worker>> m_workers;
};

// Deflates one chunk as ChunkedDeflater does, on the calling thread: primed with
// dictionary, ended by a sync flush, or with the final block when last. Appends
// to out. Returns zlib's code: Z_OK or an error. For tests and the fuzz target,
// which build the same stream without threads.
int DeflateChunk(const unsigned char* data, size_t length, const unsigned char* dictionary, size_t dictionaryLength,
                 bool last, int level, std::vector<unsigned char>& out);

// The most bytes data of this size may deflate to, in one stream (chunkSize 0)
// or in chunks of chunkSize: deflate adds up to 5 bytes to every block of 16 KiB
// that does not shrink (the margin is larger); each chunk also ends its last
// block early and adds the empty block of the sync flush, up to 10 bytes more.
uint64_t DeflatedSizeBound(uint64_t size, size_t chunkSize = 0);

}  // namespace zip
