/* The floor for kvBackup's speed: the same walk, reads, CRC-32 and raw deflate
   as a backup, with nothing of the ZIP format around them (no headers, no
   times, no attributes, no directory).

     zipref deflate FOLDER OUTFILE   deflates every file below FOLDER into OUTFILE,
                                     one raw deflate stream after the other, and
                                     writes OUTFILE.idx (one line per file: CRC-32,
                                     compressed size, size, path)
     zipref inflate OUTFILE FOLDER   recreates the files below FOLDER from OUTFILE
                                     and OUTFILE.idx, checking each CRC-32

   The path of each file in OUTFILE.idx is the one kvBackup stores: FOLDER as
   given, less its drive and leading backslashes, then the path below it. So an
   inflate writes each file at the same place, as deep below its FOLDER, as
   kvBackup /r does below its destination (under Wine each folder of a path
   costs look-ups on every open).

   The walk is the backup's: depth first, in the order the listing returns,
   names that begin with '.' left out. Reads and writes go through buffers of
   65,535 bytes; the compressed output is one continuous stream of writes.
   Exit code 0 on success, 1 on any error (with a message on stderr). */
#include <windows.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#define BUFFER_SIZE 65535u

static unsigned char g_in[BUFFER_SIZE];
static unsigned char g_out[BUFFER_SIZE];

static void Fail(const char* what, const char* path)
{
    fprintf(stderr, "zipref: %s: %s (error %lu)\n", what, path, (unsigned long)GetLastError());
    exit(1);
}

static void WriteAll(HANDLE file, const void* data, DWORD length, const char* path)
{
    const char* p = (const char*)data;
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(file, p, length, &written, NULL) || written == 0)
            Fail("cannot write", path);
        p += written;
        length -= written;
    }
}

/* ------------------------------------------------------------------------ */
/* The index: a growing text buffer, written once at the end.                */

static char* g_index;
static size_t g_indexLength, g_indexCapacity;

static void IndexAppend(const char* text)
{
    size_t n = strlen(text);
    if (g_indexLength + n + 1 > g_indexCapacity) {
        g_indexCapacity = (g_indexLength + n + 1) * 2;
        g_index = (char*)realloc(g_index, g_indexCapacity);
        if (!g_index) {
            fprintf(stderr, "zipref: out of memory\n");
            exit(1);
        }
    }
    memcpy(g_index + g_indexLength, text, n + 1);
    g_indexLength += n;
}

/* ------------------------------------------------------------------------ */
/* deflate                                                                   */

typedef struct {
    HANDLE out;
    const char* outPath;
    z_stream z;             /* next_out/avail_out point into g_out across files;
                               total_out counts the current file's stream */
} Writer;

static void FlushOutput(Writer* w)
{
    DWORD used = (DWORD)(BUFFER_SIZE - w->z.avail_out);
    if (used)
        WriteAll(w->out, g_out, used, w->outPath);
    w->z.next_out = g_out;
    w->z.avail_out = BUFFER_SIZE;
}

static void DeflateFile(Writer* w, const char* path, const char* relative)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE)
        Fail("cannot open", path);
    if (deflateReset(&w->z) != Z_OK)
        Fail("deflateReset failed", path);
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned long long size = 0;
    int flush = Z_NO_FLUSH;
    do {
        DWORD got = 0;
        if (!ReadFile(file, g_in, BUFFER_SIZE, &got, NULL))
            Fail("cannot read", path);
        if (got == 0)
            flush = Z_FINISH;
        crc = crc32(crc, g_in, got);
        size += got;
        w->z.next_in = g_in;
        w->z.avail_in = got;
        for (;;) {
            int rc = deflate(&w->z, flush);
            if (rc == Z_STREAM_ERROR)
                Fail("deflate failed", path);
            if (w->z.avail_out == 0) {
                FlushOutput(w);
                continue;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : w->z.avail_in == 0)
                break;
        }
    } while (flush != Z_FINISH);
    CloseHandle(file);

    char line[MAX_PATH + 64];
    snprintf(line, sizeof line, "%08lx %lu %" PRIu64 " %s\n", (unsigned long)crc, (unsigned long)w->z.total_out,
             (uint64_t)size, relative);
    IndexAppend(line);
}

static void DeflateFolder(Writer* w, const char* folder, const char* relative)
{
    char pattern[MAX_PATH];
    if (snprintf(pattern, sizeof pattern, "%s\\*.*", folder) >= (int)sizeof pattern)
        Fail("path too long", folder);
    WIN32_FIND_DATAA found;
    HANDLE listing = FindFirstFileA(pattern, &found);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    do {
        if (found.cFileName[0] == '.')
            continue;
        char path[MAX_PATH], rel[MAX_PATH];
        if (snprintf(path, sizeof path, "%s\\%s", folder, found.cFileName) >= (int)sizeof path ||
            snprintf(rel, sizeof rel, "%s%s%s", relative, *relative ? "\\" : "", found.cFileName) >= (int)sizeof rel)
            Fail("path too long", found.cFileName);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            DeflateFolder(w, path, rel);
        else
            DeflateFile(w, path, rel);
    } while (FindNextFileA(listing, &found));
    FindClose(listing);
}

static int Deflate(const char* folder, const char* outPath)
{
    Writer w;
    memset(&w, 0, sizeof w);
    w.outPath = outPath;
    w.out = CreateFileA(outPath, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (w.out == INVALID_HANDLE_VALUE)
        Fail("cannot create", outPath);
    if (deflateInit2(&w.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        Fail("deflateInit2 failed", outPath);
    w.z.next_out = g_out;
    w.z.avail_out = BUFFER_SIZE;

    /* The stored path, as kvBackup's: the folder less "X:" and leading and
       trailing backslashes. */
    const char* stored = folder;
    if (((stored[0] | 0x20) >= 'a' && (stored[0] | 0x20) <= 'z') && stored[1] == ':')
        stored += 2;
    while (*stored == '\\' || *stored == '/')
        ++stored;
    char prefix[MAX_PATH];
    if (snprintf(prefix, sizeof prefix, "%s", stored) >= (int)sizeof prefix)
        Fail("path too long", folder);
    for (char* p = prefix; *p; ++p)
        if (*p == '/')
            *p = '\\';
    size_t prefixLength = strlen(prefix);
    while (prefixLength && prefix[prefixLength - 1] == '\\')
        prefix[--prefixLength] = 0;
    DeflateFolder(&w, folder, prefix);
    FlushOutput(&w);
    deflateEnd(&w.z);
    if (!CloseHandle(w.out))
        Fail("cannot close", outPath);

    char indexPath[MAX_PATH];
    snprintf(indexPath, sizeof indexPath, "%s.idx", outPath);
    HANDLE index = CreateFileA(indexPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (index == INVALID_HANDLE_VALUE)
        Fail("cannot create", indexPath);
    if (g_indexLength)
        WriteAll(index, g_index, (DWORD)g_indexLength, indexPath);
    CloseHandle(index);
    return 0;
}

/* ------------------------------------------------------------------------ */
/* inflate                                                                   */

typedef struct {
    HANDLE in;
    const char* inPath;
    z_stream z;             /* next_in/avail_in point into g_in across streams */
} Reader;

/* Creates the folders of a relative path below base, unless they are the
   folders of the previous file. */
static void MakeFolders(const char* base, const char* relative, char* lastFolder)
{
    const char* slash = strrchr(relative, '\\');
    size_t length = slash ? (size_t)(slash - relative) : 0;
    if (strlen(lastFolder) == length && strncmp(lastFolder, relative, length) == 0)
        return;
    char path[MAX_PATH];
    size_t baseLength = strlen(base);
    if (baseLength + 1 + length >= MAX_PATH)
        Fail("path too long", relative);
    memcpy(path, base, baseLength);
    path[baseLength] = 0;
    CreateDirectoryA(path, NULL);
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || relative[i] == '\\') {
            path[baseLength] = '\\';
            memcpy(path + baseLength + 1, relative, i);
            path[baseLength + 1 + i] = 0;
            if (i && !CreateDirectoryA(path, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
                Fail("cannot create the folder", path);
        }
    }
    memcpy(lastFolder, relative, length);
    lastFolder[length] = 0;
}

static void InflateFile(Reader* r, const char* path, unsigned long crcExpected, unsigned long long sizeExpected)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        Fail("cannot create", path);
    if (inflateReset(&r->z) != Z_OK)
        Fail("inflateReset failed", path);
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned long long size = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (r->z.avail_in == 0) {
            DWORD got = 0;
            if (!ReadFile(r->in, g_in, BUFFER_SIZE, &got, NULL))
                Fail("cannot read", r->inPath);
            if (got == 0) {
                SetLastError(0);
                Fail("truncated stream", path);
            }
            r->z.next_in = g_in;
            r->z.avail_in = got;
        }
        r->z.next_out = g_out;
        r->z.avail_out = BUFFER_SIZE;
        rc = inflate(&r->z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            SetLastError((DWORD)rc);
            Fail("inflate failed", path);
        }
        DWORD produced = (DWORD)(BUFFER_SIZE - r->z.avail_out);
        crc = crc32(crc, g_out, produced);
        size += produced;
        if (produced)
            WriteAll(file, g_out, produced, path);
    }
    if (!CloseHandle(file))
        Fail("cannot close", path);
    if (crc != crcExpected || size != sizeExpected) {
        SetLastError(0);
        Fail("CRC-32 or size mismatch", path);
    }
}

static int Inflate(const char* inPath, const char* folder)
{
    char indexPath[MAX_PATH];
    snprintf(indexPath, sizeof indexPath, "%s.idx", inPath);
    FILE* index = fopen(indexPath, "rb");
    if (!index)
        Fail("cannot open", indexPath);

    Reader r;
    memset(&r, 0, sizeof r);
    r.inPath = inPath;
    r.in = CreateFileA(inPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (r.in == INVALID_HANDLE_VALUE)
        Fail("cannot open", inPath);
    if (inflateInit2(&r.z, -MAX_WBITS) != Z_OK)
        Fail("inflateInit2 failed", inPath);

    char line[MAX_PATH + 64], lastFolder[MAX_PATH] = "\x01";
    while (fgets(line, sizeof line, index)) {
        unsigned long crc, compressed;
        uint64_t size;
        int used = 0;
        line[strcspn(line, "\r\n")] = 0;
        if (sscanf(line, "%lx %lu %" SCNu64 " %n", &crc, &compressed, &size, &used) != 3 || used == 0) {
            SetLastError(0);
            Fail("bad index line", line);
        }
        const char* relative = line + used;
        char path[MAX_PATH];
        if (snprintf(path, sizeof path, "%s\\%s", folder, relative) >= (int)sizeof path)
            Fail("path too long", relative);
        MakeFolders(folder, relative, lastFolder);
        InflateFile(&r, path, crc, size);
    }
    fclose(index);
    inflateEnd(&r.z);
    CloseHandle(r.in);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "deflate") == 0)
        return Deflate(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "inflate") == 0)
        return Inflate(argv[2], argv[3]);
    fprintf(stderr, "usage: zipref deflate FOLDER OUTFILE\n       zipref inflate OUTFILE FOLDER\n");
    return 2;
}
