// libFuzzer target for the outbox's record of a waiting report: any bytes are
// read without fault, and whatever reads as a record writes and reads back the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "OutboxRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    report::OutboxRecord record;
    if (!report::DecodeOutboxRecord(bytes, record))
        return 0;
    report::OutboxRecord again;
    if (!report::DecodeOutboxRecord(report::EncodeOutboxRecord(record), again) || again.user != record.user ||
        again.version != record.version || again.userText != record.userText || again.fileName != record.fileName ||
        again.archive != record.archive)
        std::abort();
    return 0;
}
