/* Runs one program and measures it the way Windows sees it:
     benchrun [-i MS] [-t SECONDS] RESULTFILE PROGRAM [ARGS...]
   starts PROGRAM with CreateProcessA, waits for it, and writes one line to
   RESULTFILE:
     wall=SECONDS peak_ws=BYTES exit=CODE samples=N
   wall runs from just before CreateProcessA to the end of the process.
   peak_ws is the largest PeakWorkingSetSize that GetProcessMemoryInfo reported
   while the process ran, sampled every MS milliseconds (default 10): Wine only
   answers for a live process, so the figure is read while it runs rather than
   after it ends; the value is a high-water mark, so sampling loses at most
   what grows in the last interval. A program still running after SECONDS
   (default 600) is ended and reported with exit=timeout.
   Exit code: 0 when the measurement was taken (whatever PROGRAM returned),
   2 on a usage error or when PROGRAM could not be started. */
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Appends one argument, quoted when it has to be (backslashes before a quote
   or the closing quote doubled). */
static void AppendArgument(char* line, size_t size, const char* arg)
{
    size_t n = strlen(line);
    int quote = arg[0] == 0 || strpbrk(arg, " \t\"") != NULL;
    if (n && n + 1 < size)
        line[n++] = ' ';
    if (quote && n + 1 < size)
        line[n++] = '"';
    size_t backslashes = 0;
    for (const char* p = arg; *p && n + 2 < size; ++p) {
        if (*p == '\\') {
            ++backslashes;
        } else {
            if (*p == '"')
                for (size_t i = 0; i < backslashes + 1 && n + 2 < size; ++i)
                    line[n++] = '\\';
            backslashes = 0;
        }
        line[n++] = *p;
    }
    if (quote) {
        for (size_t i = 0; i < backslashes && n + 2 < size; ++i)
            line[n++] = '\\';
        if (n + 1 < size)
            line[n++] = '"';
    }
    line[n] = 0;
}

int main(int argc, char** argv)
{
    DWORD interval = 10, limit = 600;
    int a = 1;
    while (a + 1 < argc && argv[a][0] == '-') {
        if (strcmp(argv[a], "-i") == 0)
            interval = (DWORD)atoi(argv[a + 1]);
        else if (strcmp(argv[a], "-t") == 0)
            limit = (DWORD)atoi(argv[a + 1]);
        else
            break;
        a += 2;
    }
    if (argc - a < 2) {
        fprintf(stderr, "usage: benchrun [-i MS] [-t SECONDS] RESULTFILE PROGRAM [ARGS...]\n");
        return 2;
    }
    if (interval == 0)
        interval = 1;
    const char* resultPath = argv[a++];

    static char commandLine[32768];
    for (int i = a; i < argc; ++i)
        AppendArgument(commandLine, sizeof commandLine, argv[i]);

    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "benchrun: cannot start %s (error %lu)\n", commandLine, (unsigned long)GetLastError());
        return 2;
    }
    CloseHandle(pi.hThread);

    SIZE_T peak = 0;
    unsigned samples = 0;
    int timedOut = 0;
    DWORD startTick = GetTickCount();
    for (;;) {
        PROCESS_MEMORY_COUNTERS counters;
        memset(&counters, 0, sizeof counters);
        counters.cb = sizeof counters;
        if (GetProcessMemoryInfo(pi.hProcess, &counters, sizeof counters)) {
            ++samples;
            if (counters.PeakWorkingSetSize > peak)
                peak = counters.PeakWorkingSetSize;
        }
        if (WaitForSingleObject(pi.hProcess, interval) == WAIT_OBJECT_0)
            break;
        if (GetTickCount() - startTick > limit * 1000u) {
            TerminateProcess(pi.hProcess, 255);
            WaitForSingleObject(pi.hProcess, INFINITE);
            timedOut = 1;
            break;
        }
    }
    QueryPerformanceCounter(&end);

    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);

    FILE* result = fopen(resultPath, "w");
    if (!result) {
        fprintf(stderr, "benchrun: cannot write %s\n", resultPath);
        return 2;
    }
    char exitText[16];
    if (timedOut)
        strcpy(exitText, "timeout");
    else
        snprintf(exitText, sizeof exitText, "%lu", (unsigned long)code);
    fprintf(result, "wall=%.6f peak_ws=%lu exit=%s samples=%u\n",
            (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart, (unsigned long)peak, exitText,
            samples);
    fclose(result);
    return 0;
}
