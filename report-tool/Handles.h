// Owner objects for the Win32 handles of a report run: each releases its
// handle on every way out of the scope that made it, exceptions included.
#pragma once
#include <windows.h>

// Owns one handle of the kind Traits describes: its type, the value that means
// "none" and the call that releases it.
template <typename Traits>
class CHandleOwner {
public:
    typedef typename Traits::Type Handle;

    explicit CHandleOwner(Handle handle = Traits::Invalid()) : m_handle(handle) {}
    ~CHandleOwner() { Reset(); }
    CHandleOwner(const CHandleOwner&) = delete;
    CHandleOwner& operator=(const CHandleOwner&) = delete;

    Handle Get() const { return m_handle; }
    bool IsValid() const { return m_handle != Traits::Invalid(); }
    // Releases the handle now, before the scope ends, and takes another.
    void Reset(Handle handle = Traits::Invalid())
    {
        if (m_handle != Traits::Invalid())
            Traits::Close(m_handle);
        m_handle = handle;
    }
    // Gives the handle up without releasing it.
    Handle Release()
    {
        Handle handle = m_handle;
        m_handle = Traits::Invalid();
        return handle;
    }

private:
    Handle m_handle;
};

struct FileHandleTraits {
    typedef HANDLE Type;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { CloseHandle(handle); }
};
struct FindHandleTraits {
    typedef HANDLE Type;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { FindClose(handle); }
};
struct KernelHandleTraits {  // processes and the like: NULL means none
    typedef HANDLE Type;
    static HANDLE Invalid() { return NULL; }
    static void Close(HANDLE handle) { CloseHandle(handle); }
};
struct RegistryKeyTraits {
    typedef HKEY Type;
    static HKEY Invalid() { return NULL; }
    static void Close(HKEY key) { RegCloseKey(key); }
};
struct MemoryDCTraits {
    typedef HDC Type;
    static HDC Invalid() { return NULL; }
    static void Close(HDC dc) { DeleteDC(dc); }
};
template <typename Object>
struct GdiObjectTraits {
    typedef Object Type;
    static Object Invalid() { return NULL; }
    static void Close(Object object) { DeleteObject(object); }
};

typedef CHandleOwner<FileHandleTraits> CFileHandle;
typedef CHandleOwner<FindHandleTraits> CFindHandle;
typedef CHandleOwner<KernelHandleTraits> CKernelHandle;
typedef CHandleOwner<RegistryKeyTraits> CRegistryKey;
typedef CHandleOwner<MemoryDCTraits> CMemoryDC;
typedef CHandleOwner<GdiObjectTraits<HBITMAP>> CBitmapHandle;

// A window's device context, given back with ReleaseDC.
class CWindowDC {
public:
    explicit CWindowDC(HWND window) : m_window(window), m_dc(GetDC(window)) {}
    ~CWindowDC()
    {
        if (m_dc)
            ReleaseDC(m_window, m_dc);
    }
    CWindowDC(const CWindowDC&) = delete;
    CWindowDC& operator=(const CWindowDC&) = delete;
    HDC Get() const { return m_dc; }

private:
    HWND m_window;
    HDC m_dc;
};

// An object selected into a device context for the scope, then the one it
// replaced selected back.
class CSelection {
public:
    CSelection(HDC dc, HGDIOBJ object) : m_dc(dc), m_previous(dc && object ? SelectObject(dc, object) : NULL) {}
    ~CSelection()
    {
        if (m_previous)
            SelectObject(m_dc, m_previous);
    }
    CSelection(const CSelection&) = delete;
    CSelection& operator=(const CSelection&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_previous;
};
