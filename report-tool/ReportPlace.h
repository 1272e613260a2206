// Where one report run finds its files: the tool folder with the working files
// and server.ini beside the program, and the product's install folder from the
// registry. Each is computed once per run.
#pragma once
#include <string>

// folder + name, or empty when folder is empty or the path would not fit in
// MAX_PATH: a path that cannot be built names no file, rather than a cut one
// that names another.
std::string PathIn(const std::string& folder, const char* name);

class CReportPlace {
public:
    // The program's own file and folder, read now.
    CReportPlace();

    const std::string& ProgramPath() const { return m_strProgramPath; }  // the running program's file
    const std::string& ToolFolder() const { return m_strToolFolder; }    // with a trailing backslash, or empty
    const std::string& ServerIni() const { return m_strServerIni; }      // tool folder + "server.ini", or empty
    std::string ToolFile(const char* name) const { return PathIn(m_strToolFolder, name); }

    // The product's install folder: the registry value Path (a REG_EXPAND_SZ
    // value expanded) with a trailing backslash; empty when the key or value is
    // missing, empty, not a string or does not fit in a path. Read from the
    // registry on the first call, the same text after it.
    const std::string& ProductFolder() const;

private:
    std::string m_strProgramPath;
    std::string m_strToolFolder;
    std::string m_strServerIni;
    mutable bool m_bProductRead;
    mutable std::string m_strProductFolder;
};
