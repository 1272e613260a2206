/* Prices the per-file Win32 calls of a backup and a restore, to tell where the
   time of a tree of many small files goes (under Wine most of it is per-file
   work, not zlib).
     fileops FOLDER [COUNT [SIZE [PERFOLDER [ROUNDS]]]]
   Writes COUNT files (default 2000) of SIZE bytes (default 2048) below FOLDER
   once for each sequence of calls, PERFOLDER files (default 100, as in the
   many-small tree) in each of a row of fresh folders seven levels down, and
   prints the microseconds per file of each sequence, the best of ROUNDS
   (default 3). FOLDER must exist and hold nothing named "ops-*". */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char g_data[65535];
static char g_base[MAX_PATH];
static unsigned g_count = 2000, g_size = 2048, g_perFolder = 100, g_rounds = 3;

static void Fail(const char* what, const char* path)
{
    fprintf(stderr, "fileops: %s: %s (error %lu)\n", what, path, (unsigned long)GetLastError());
    exit(1);
}

static double Now(void)
{
    static LARGE_INTEGER frequency;
    LARGE_INTEGER t;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)frequency.QuadPart;
}

/* The parent of the current sequence's folders: FOLDER\ops-NAME\a\b\c\d\e. */
static void MakeDeepFolder(const char* name, char* folder)
{
    snprintf(folder, MAX_PATH, "%s\\ops-%s", g_base, name);
    if (!CreateDirectoryA(folder, NULL))
        Fail("cannot create the folder", folder);
    for (const char* p = "abcde"; *p; ++p) {
        size_t n = strlen(folder);
        snprintf(folder + n, MAX_PATH - n, "\\%c", *p);
        if (!CreateDirectoryA(folder, NULL))
            Fail("cannot create the folder", folder);
    }
}

/* The folder of file i below parent, created with its first file. */
static void FileFolder(const char* parent, unsigned i, char* folder)
{
    snprintf(folder, MAX_PATH, "%s\\f%04u", parent, i / g_perFolder);
    if (i % g_perFolder == 0 && !CreateDirectoryA(folder, NULL))
        Fail("cannot create the folder", folder);
}

/* What a restore does for every folder of every entry's path: look it up. */
static void CheckFolders(const char* path)
{
    char prefix[MAX_PATH];
    for (size_t i = 0; path[i]; ++i) {
        if (path[i] != '\\' || i < 3)
            continue;
        memcpy(prefix, path, i);
        prefix[i] = 0;
        if (GetFileAttributesA(prefix) == INVALID_FILE_ATTRIBUTES)
            Fail("no folder", prefix);
    }
}

static void WriteData(HANDLE file, const char* path)
{
    DWORD written = 0;
    if (g_size && (!WriteFile(file, g_data, g_size, &written, NULL) || written != g_size))
        Fail("cannot write", path);
}

enum {
    kTimes = 1,         /* SetFileTime on the open handle */
    kAttributes = 2,    /* SetFileAttributesA after closing */
    kFolders = 4,       /* GetFileAttributesA of every folder of the path */
    kTargetCheck = 8,   /* GetFileAttributesA of the target before writing it */
    kTempName = 16,     /* write to a GetTempFileNameA name (CREATE_ALWAYS), MoveFileExA it onto the target */
    kOwnTemp = 32,      /* write to target + ".kvz" opened CREATE_NEW, MoveFileExA it onto the target */
};

static double WriteFiles(const char* name, unsigned flags)
{
    char parent[MAX_PATH], folder[MAX_PATH], target[MAX_PATH], temp[MAX_PATH];
    MakeDeepFolder(name, parent);
    double start = Now();
    for (unsigned i = 0; i < g_count; ++i) {
        FileFolder(parent, i, folder);
        snprintf(target, sizeof target, "%s\\item_%05u.txt", folder, i);
        if (flags & kFolders)
            CheckFolders(target);
        if (flags & kTargetCheck)
            GetFileAttributesA(target);
        const char* path = target;
        DWORD disposition = CREATE_ALWAYS;
        if (flags & kTempName) {
            if (!GetTempFileNameA(folder, "kvz", 0, temp))
                Fail("GetTempFileNameA failed", folder);
            path = temp;
        } else if (flags & kOwnTemp) {
            snprintf(temp, sizeof temp, "%s.kvz", target);
            path = temp;
            disposition = CREATE_NEW;
        }
        HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE)
            Fail("cannot create", path);
        WriteData(file, path);
        if (flags & kTimes) {
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            if (!SetFileTime(file, &now, &now, &now))
                Fail("SetFileTime failed", path);
        }
        if (!CloseHandle(file))
            Fail("cannot close", path);
        if (path != target && !MoveFileExA(temp, target, MOVEFILE_REPLACE_EXISTING))
            Fail("cannot move", temp);
        if ((flags & kAttributes) && !SetFileAttributesA(target, FILE_ATTRIBUTE_NORMAL))
            Fail("SetFileAttributesA failed", target);
    }
    return Now() - start;
}

static double ReadFiles(const char* name, int status)
{
    char path[MAX_PATH];
    double start = Now();
    for (unsigned i = 0; i < g_count; ++i) {
        snprintf(path, sizeof path, "%s\\ops-%s\\a\\b\\c\\d\\e\\f%04u\\item_%05u.txt", g_base, name,
                 i / g_perFolder, i);
        if (status) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
                Fail("GetFileAttributesExA failed", path);
        }
        HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                  NULL);
        if (file == INVALID_HANDLE_VALUE)
            Fail("cannot open", path);
        DWORD got;
        do {
            if (!ReadFile(file, g_data, sizeof g_data, &got, NULL))
                Fail("cannot read", path);
        } while (got);
        CloseHandle(file);
    }
    return Now() - start;
}

/* The sequences, each run in every round; the best round counts, since a
   busy machine only ever adds time. */
static const struct {
    const char* name;
    const char* what;
    unsigned flags;     /* WriteFiles flags; for reading, 1 adds GetFileAttributesExA */
    int read;
} kSequences[] = {
    {"plain", "create, write, close (zipref inflate)", 0, 0},
    {"times", "  + SetFileTime", kTimes, 0},
    {"attrs", "  + SetFileAttributesA", kAttributes, 0},
    {"folders", "  + GetFileAttributesA of each folder of the path", kFolders, 0},
    {"check", "  + GetFileAttributesA of the target", kTargetCheck, 0},
    {"tempname", "  + through GetTempFileNameA and MoveFileExA", kTempName, 0},
    {"owntemp", "  + through target.kvz (CREATE_NEW) and MoveFileExA", kOwnTemp, 0},
    {"restore", "all of: times, attrs, folders, check, tempname (kvBackup /r)",
     kTimes | kAttributes | kFolders | kTargetCheck | kTempName, 0},
    {"lean", "times, check, owntemp", kTimes | kTargetCheck | kOwnTemp, 0},
    {"plain", "open, read, close (zipref deflate)", 0, 1},
    {"plain", "GetFileAttributesExA, open, read, close (kvBackup /b)", 1, 1},
};

static void Report(const char* what, double seconds)
{
    printf("%-62s %8.1f us/file\n", what, seconds * 1e6 / g_count);
    fflush(stdout);
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 6) {
        fprintf(stderr, "usage: fileops FOLDER [COUNT [SIZE [PERFOLDER [ROUNDS]]]]\n");
        return 2;
    }
    snprintf(g_base, sizeof g_base, "%s", argv[1]);
    if (argc > 2)
        g_count = (unsigned)atoi(argv[2]);
    if (argc > 3)
        g_size = (unsigned)atoi(argv[3]);
    if (argc > 4)
        g_perFolder = (unsigned)atoi(argv[4]);
    if (argc > 5)
        g_rounds = (unsigned)atoi(argv[5]);
    if (g_rounds == 0)
        g_rounds = 1;
    if (g_perFolder == 0)
        g_perFolder = 1;
    if (g_size > sizeof g_data)
        g_size = sizeof g_data;
    memset(g_data, 'x', sizeof g_data);

    enum { kCount = sizeof kSequences / sizeof kSequences[0] };
    double best[kCount];
    printf("%u files of %u bytes, %u a folder, seven folders deep; best of %u rounds\n", g_count, g_size,
           g_perFolder, g_rounds);
    for (unsigned round = 0; round < g_rounds; ++round) {
        for (unsigned k = 0; k < kCount; ++k) {
            char name[64];
            snprintf(name, sizeof name, "%s-%u", kSequences[k].name, round);
            double t = kSequences[k].read ? ReadFiles(name, (int)kSequences[k].flags)
                                          : WriteFiles(name, kSequences[k].flags);
            if (round == 0 || t < best[k])
                best[k] = t;
        }
    }
    for (unsigned k = 0; k < kCount; ++k)
        Report(kSequences[k].what, best[k]);
    return 0;
}
