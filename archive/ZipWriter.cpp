#include "ZipWriter.h"

#include <cstring>

namespace zip {

BufferedWriter::BufferedWriter(Output& output, size_t bufferSize) : m_output(output), m_buffer(bufferSize)
{
}

void BufferedWriter::Flush()
{
    if (m_buffered == 0)
        return;
    m_settled = false;  // until the write is complete
    m_output.Write(m_buffer.data(), m_buffered);
    m_fileEnd += m_buffered;
    m_buffered = 0;
    m_settled = true;
}

void BufferedWriter::Append(const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        if (m_buffered == m_buffer.size())
            Flush();
        size_t chunk = m_buffer.size() - m_buffered;
        if (chunk > length)
            chunk = length;
        std::memcpy(&m_buffer[m_buffered], p, chunk);
        m_buffered += chunk;
        m_end += chunk;
        p += chunk;
        length -= chunk;
    }
}

void BufferedWriter::Patch(uint64_t offset, const void* data, size_t length)
{
    if (offset >= m_fileEnd) {
        std::memcpy(&m_buffer[static_cast<size_t>(offset - m_fileEnd)], data, length);
        return;
    }
    Flush();
    m_settled = false;
    m_output.Seek(offset);
    m_output.Write(data, length);
    m_output.Seek(m_fileEnd);
    m_settled = true;
}

void BufferedWriter::RollBack(uint64_t offset)
{
    if (offset >= m_fileEnd) {
        m_buffered = static_cast<size_t>(offset - m_fileEnd);
    } else {
        m_buffered = 0;
        m_fileEnd = offset;
        m_settled = false;
    }
    m_end = offset;
    // A write that failed may have left part of its bytes in the file and the
    // position after them: cut them off, so that what comes next lands where
    // the archive ends.
    if (!m_settled) {
        if (m_output.Cut(m_fileEnd))
            m_settled = true;
        else
            m_broken = true;
    }
}

}  // namespace zip
