// Writing an archive through a buffer, over an abstract output: appending,
// rewriting bytes already appended, and cutting back what a failed entry wrote.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zip {

// A file being written, with a position, as the platform has it.
class Output {
public:
    virtual ~Output() {}
    // Writes all of data at the position and moves past it. Throws when it
    // cannot, possibly having written part of it.
    virtual void Write(const void* data, size_t length) = 0;
    // Moves the position; throws when it cannot.
    virtual void Seek(uint64_t offset) = 0;
    // Makes length the size of the file and the position; false when it cannot.
    virtual bool Cut(uint64_t length) = 0;
};

class BufferedWriter {
public:
    BufferedWriter(Output& output, size_t bufferSize);

    uint64_t End() const { return m_end; }  // the archive's size, buffered bytes included
    bool Broken() const { return m_broken; }

    // Each may throw what the output throws.
    void Append(const void* data, size_t length);
    // Rewrites bytes already appended: in the buffer while they are there,
    // otherwise in the file.
    void Patch(uint64_t offset, const void* data, size_t length);
    void Flush();

    // Cuts the archive back to offset, dropping what a failed entry wrote, also
    // after a write that failed part of the way. Never throws; when the file
    // cannot be cut, the writer is broken for good.
    void RollBack(uint64_t offset);

private:
    Output& m_output;
    std::vector<unsigned char> m_buffer;
    size_t m_buffered = 0;
    uint64_t m_end = 0;
    uint64_t m_fileEnd = 0;  // what the file holds: everything before the buffer
    bool m_settled = true;   // the file holds m_fileEnd bytes and its position is there
    bool m_broken = false;
};

}  // namespace zip
