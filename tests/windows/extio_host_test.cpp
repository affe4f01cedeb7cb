// SPDX-License-Identifier: MIT
// A Windows host for the plug-in DLL: LoadLibraryA, GetProcAddress of the 29 names, and every
// call through a stack misaligned as a 32-bit MSVC-built host leaves it. Covers the paths that
// need no receiver: names and lists, settings, the log on the desktop, the module's own file,
// OpenHW without a receiver, and loading and unloading.
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "extio_exports.h"
#include "misaligned_call.h"

namespace {

// The enum, the name table and the call wrappers of Plugin all expand from one list, so kInitHW
// picks the entry for InitHW in kExportNames and in fns_ alike. kExportCount follows the last
// entry and so equals the number of exports.
enum ExportIndex {
#define WIN_TEST_ENUM(result, name, params) k##name,
    KELVRA_EXTIO_EXPORTS(WIN_TEST_ENUM)
#undef WIN_TEST_ENUM
        kExportCount
};

const char* const kExportNames[kExportCount] = {
#define WIN_TEST_NAME(result, name, params) #name,
    KELVRA_EXTIO_EXPORTS(WIN_TEST_NAME)
#undef WIN_TEST_NAME
};

// What the DLL may import: system DLLs only, nothing a user would have to copy beside it.
const std::set<std::string> kSystemDlls = {
    "kernel32.dll", "user32.dll", "shell32.dll", "advapi32.dll", "msvcrt.dll",  "ucrtbase.dll",
    "setupapi.dll", "ole32.dll",  "ntdll.dll",   "winusb.dll",   "cfgmgr32.dll"};

// Changes ASCII letters only, whatever the locale. Windows ignores case in DLL names and paths, so
// they are brought to one case before they are compared.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// The build folder's DLL as a Windows path (Wine maps the Unix root to Z:).
std::string built_dll() {
    std::string path = KELVRA_TEST_DLL;
    for (char& c : path)
        if (c == '/') c = '\\';
    // "/build/a.dll" has become "\build\a.dll" and gets "Z:" in front; "C:/build/a.dll" already
    // has a drive letter and keeps it.
    return path.size() > 1 && path[1] == ':' ? path : "Z:" + path;
}

std::string desktop_folder() {
    char folder[MAX_PATH] = "";
    if (SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr,
                         SHGFP_TYPE_CURRENT, folder) != S_OK) {
        return "";
    }
    return folder;
}

std::string desktop_log() {
    return desktop_folder() + "\\ExtIO_Kelvra.log";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log from its last banner on, with each "YYYY-MM-DD_HH:MM:SS " stamp replaced by "<T> ".
// The C library writes it in text mode, so its line ends are "\r\n" here; they read as "\n".
std::string log_since_banner() {
    std::string text;
    for (char c : read_file(desktop_log()))
        if (c != '\r') text += c;
    const std::string banner = "*** RESTARTED LOG ***\n*********************\n\n";
    // The last banner counts, so runs logged earlier in the same file are left out; without a
    // banner the result is empty.
    const std::size_t at = text.rfind(banner);
    if (at == std::string::npos) return "";
    std::string out;
    for (std::size_t i = at + banner.size(); i < text.size();) {
        // In the 20-character stamp the first dash is at offset 4, the underscore at 10, the first
        // colon at 13 and the space at 19. The length test comes first so that no index passes the
        // end of the text.
        const bool stamp = i + 20 <= text.size() && text[i + 4] == '-' && text[i + 10] == '_' &&
                           text[i + 13] == ':' && text[i + 19] == ' ';
        if (stamp) {
            out += "<T> ";
            i += 20;
        } else {
            out += text[i++];
        }
    }
    return out;
}

int process_threads() {
    // The snapshot holds the threads of the whole system whatever process id is passed, hence the
    // owner check in the loop.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

// Message boxes the plug-in showed, seen through its import of MessageBoxA.
struct Box {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};
// Shared by all tests in the process; Plugin::load empties it, so a test sees only the boxes of
// its own copy.
std::vector<Box> g_boxes;

// Takes the place of MessageBoxA, so a box is recorded and answered with IDOK at once instead of
// waiting for a click. Signature and WINAPI must match the real function, since a 32-bit __stdcall
// callee clears the arguments off the stack. A null text is kept as an empty string.
int WINAPI record_box(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    g_boxes.push_back({owner, text ? text : "", caption ? caption : "", type});
    return IDOK;
}

std::vector<int32_t> g_notifications;

void host_callback(int32_t count, int32_t status, float, void*) {
    // A count of -1 marks a status notification; calls with any other count are ignored.
    if (count == -1) g_notifications.push_back(status);
}

template <typename T>
const T* at_rva(HMODULE module, DWORD rva) {
    // An HMODULE is the address where the image is mapped, so base plus RVA points into the loaded
    // module.
    return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(module) + rva);
}

const IMAGE_DATA_DIRECTORY& directory(HMODULE module, int which) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = at_rva<IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
    return nt->OptionalHeader.DataDirectory[which];
}

std::vector<std::string> exported_names(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& dir = directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
    std::vector<std::string> names;
    if (dir.VirtualAddress == 0) return names;
    const auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(module, dir.VirtualAddress);
    const auto* name_rvas = at_rva<DWORD>(module, exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.emplace_back(at_rva<char>(module, name_rvas[i]));
    // Exports by ordinal only would be invisible to GetProcAddress by name: count them too.
    if (exports->NumberOfFunctions != exports->NumberOfNames) names.emplace_back("<ordinal only>");
    return names;
}

std::vector<std::string> imported_dlls(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& dir = directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    std::vector<std::string> dlls;
    if (dir.VirtualAddress == 0) return dlls;
    // The descriptor array has no count; an entry with Name 0 ends it.
    for (const auto* d = at_rva<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); d->Name != 0;
         ++d)
        dlls.push_back(lower(at_rva<char>(module, d->Name)));
    return dlls;
}

// Points the module's import of dll!function at replacement; false when it has no such import.
bool redirect_import(HMODULE module, const char* dll, const char* function,
                     const void* replacement) {
    const IMAGE_DATA_DIRECTORY& dir = directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (const auto* d = at_rva<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); d->Name != 0;
         ++d) {
        if (lower(at_rva<char>(module, d->Name)) != lower(dll)) continue;
        // The two thunk arrays run in step: the first still holds the names, the second was
        // overwritten by the loader with the addresses that the module calls through. The position
        // of a name therefore tells which slot to change.
        const auto* names = at_rva<IMAGE_THUNK_DATA>(module, d->OriginalFirstThunk);
        auto* slots =
            const_cast<IMAGE_THUNK_DATA*>(at_rva<IMAGE_THUNK_DATA>(module, d->FirstThunk));
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name =
                at_rva<IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(names->u1.AddressOfData));
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
            DWORD old = 0;
            // The loader may leave the import table read-only, so the page is opened for the write
            // and its old protection put back.
            if (!VirtualProtect(slots, sizeof *slots, PAGE_READWRITE, &old)) return false;
            // Only calls that this module makes through its import table change; other modules
            // still reach the real function.
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(slots, sizeof *slots, old, &old);
            return true;
        }
    }
    return false;
}

// One loaded copy of the DLL, under a file name of the test's choosing in a folder of its own, so
// that every test starts with the module's state as a fresh load leaves it.
class Plugin {
  public:
    // Copies, loads and resolves, then redirects MessageBoxA. The error string must be empty on
    // entry, because the result is whether it is still empty at the end; missing exports are
    // gathered in it so that one run names them all.
    bool load(const std::string& file_name, std::string* error) {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        folder_ = std::string(temp) + "kelvra_host_" + std::to_string(GetCurrentProcessId()) + "_" +
                  std::to_string(++copies_);
        CreateDirectoryA(folder_.c_str(), nullptr);
        path_ = folder_ + "\\" + file_name;
        if (!CopyFileA(built_dll().c_str(), path_.c_str(), FALSE)) {
            *error = "cannot copy " + built_dll() + " to " + path_;
            return false;
        }
        module_ = LoadLibraryA(path_.c_str());
        if (module_ == nullptr) {
            *error = "LoadLibraryA(" + path_ + ") failed: " + std::to_string(GetLastError());
            return false;
        }
        for (int i = 0; i < kExportCount; ++i) {
            fns_[i] = reinterpret_cast<const void*>(GetProcAddress(module_, kExportNames[i]));
            if (fns_[i] == nullptr) *error += std::string(" missing ") + kExportNames[i];
        }
        g_boxes.clear();
        g_notifications.clear();
        // Possible only after the load, so a box shown from DllMain on attach would still be a
        // real one.
        if (!redirect_import(module_, "user32.dll", "MessageBoxA",
                             reinterpret_cast<const void*>(&record_box))) {
            *error += " no MessageBoxA import";
        }
        return error->empty();
    }

    // FreeLibrary; true when the module is gone from the process afterwards.
    bool unload() {
        if (module_ == nullptr) return true;
        const BOOL freed = FreeLibrary(module_);
        module_ = nullptr;
        // FreeLibrary only drops a reference. The lookup by full path shows whether the module is
        // really gone.
        return freed && GetModuleHandleA(path_.c_str()) == nullptr;
    }

    ~Plugin() {
        // The order matters: Windows does not delete the file of a loaded DLL, and
        // RemoveDirectoryA takes only an empty folder.
        unload();
        DeleteFileA(path_.c_str());
        RemoveDirectoryA(folder_.c_str());
    }

    HMODULE module() const { return module_; }
    const std::string& path() const { return path_; }

// Defines one method per export. The result type followed by the parenthesised parameters forms a
// function type, such as int32_t (int32_t, float*), from which MisalignedCaller takes the types;
// arguments convert to them there, so nullptr can be passed for a buffer.
#define WIN_TEST_CALL(result, name, params)                                             \
    template <typename... A>                                                            \
    result name(A... args) const {                                                      \
        return win_test::MisalignedCaller<result params>::call(fns_[k##name], args...); \
    }
    KELVRA_EXTIO_EXPORTS(WIN_TEST_CALL)
#undef WIN_TEST_CALL

  private:
    static inline int copies_ = 0;
    HMODULE module_ = nullptr;
    std::string folder_;
    std::string path_;
    const void* fns_[kExportCount] = {};
};

// The restore a real host does before InitHW: index -1, then the stored pairs from index 0.
void restore_settings(const Plugin& p, const std::vector<std::pair<int32_t, const char*>>& values) {
    p.ExtIoSetSetting(-1, "");
    for (const auto& [idx, value] : values)
        p.ExtIoSetSetting(idx, value);
}

class WindowsHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // Deleted before the load, so the log read later holds only lines of this test. If the
        // load then fails, the assertion in SetUp keeps the test body from running.
        DeleteFileA(desktop_log().c_str());
        std::string error;
        ASSERT_TRUE(plugin.load("ExtIO_Kelvra.dll", &error)) << error;
    }
    Plugin plugin;
};

#if defined(_WIN32) && !defined(_WIN64)
// On entry the stack pointer is 8 modulo 16 here, and 8 + 4 = 12. An aligned call would give 12 +
// 4 = 16, that is 0.
TEST(MisalignedStub, CalleeFindsTheStackFourBytesOffItsAlignment) {
    // At a well-aligned call the return address sits 4 bytes below a 16-byte boundary.
    EXPECT_EQ((win_test::misaligned_entry_stack() + 4) % 16, 12u);
}
#endif

TEST(DllTables, ExportsExactlyTheListUndecoratedAndImportsOnlySystemDlls) {
    Plugin plugin;
    std::string error;
    ASSERT_TRUE(plugin.load("ExtIO_Kelvra.dll", &error)) << error;
    std::vector<std::string> expected(kExportNames, kExportNames + kExportCount);
    std::vector<std::string> names = exported_names(plugin.module());
    // The export table is ordered by name and the list need not be, so both are sorted. Comparing
    // whole vectors also catches extra and repeated names and the "<ordinal only>" mark.
    std::sort(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    for (const std::string& dll : imported_dlls(plugin.module()))
        EXPECT_TRUE(kSystemDlls.count(dll)) << "imports " << dll;
}

TEST_F(WindowsHost, InitHwNamesTheReceiverAndTakesNullBuffers) {
    char name[64] = "", model[64] = "";
    int32_t type = 0;
    EXPECT_TRUE(plugin.InitHW(name, model, &type));
    EXPECT_STREQ(name, "Kelvra One");
    EXPECT_STREQ(model, "Kelvra One");
    EXPECT_EQ(type, 3);
    EXPECT_TRUE(plugin.InitHW(nullptr, nullptr, nullptr));
    plugin.VersionInfo(nullptr, 1, 2);
}

TEST_F(WindowsHost, ListQueriesGiveTheTablesAndRefuseOtherIndices) {
    float value = 0;
    ASSERT_EQ(plugin.GetAttenuators(0, &value), 0);
    EXPECT_FLOAT_EQ(value, -57.7f);
    // 26 is the last of 27 entries; 27 and -1 are just outside. These queries refuse with 1,
    // whereas ExtIoGetSetting refuses with -1.
    ASSERT_EQ(plugin.GetAttenuators(26, &value), 0);
    EXPECT_FLOAT_EQ(value, 33.7f);
    EXPECT_EQ(plugin.GetAttenuators(27, &value), 1);
    EXPECT_EQ(plugin.GetAttenuators(-1, &value), 1);
    ASSERT_EQ(plugin.ExtIoGetMGCs(1, &value), 0);
    EXPECT_FLOAT_EQ(value, 0.01f);
    EXPECT_EQ(plugin.ExtIoGetMGCs(2, &value), 1);
    double rate = 0;
    ASSERT_EQ(plugin.ExtIoGetSrates(0, &rate), 0);
    EXPECT_EQ(rate, 2500000.0);
    ASSERT_EQ(plugin.ExtIoGetSrates(1, &rate), 0);
    EXPECT_EQ(rate, 10000000.0);
    EXPECT_EQ(plugin.ExtIoGetSrates(2, &rate), 1);
    char text[64] = "";
    ASSERT_EQ(plugin.ExtIoGetAGCs(0, text), 0);
    EXPECT_STREQ(text, "MGC");
    EXPECT_EQ(plugin.ExtIoGetAGCs(1, text), 1);
    EXPECT_EQ(plugin.GetHWSR(), 2500000);
    EXPECT_EQ(plugin.ExtIoGetBandwidth(2), -1);
}

TEST_F(WindowsHost, StoredSettingsComeBackAndTheLogLiesOnTheDesktop) {
    restore_settings(plugin, {{0, "Kelvra_4.x"},
                              {1, "1"},
                              {3, "20"},
                              {6, "1"},
                              {8, "1"},
                              {9, "1000"},
                              {11, "-1500"},
                              {14, "3"}});
    ASSERT_TRUE(plugin.InitHW(nullptr, nullptr, nullptr));
    std::vector<std::string> values;
    char description[1024], value[1024];
    // Walks the indices as a host does, up to the first refusal: 0 to 15 succeed and 16 ends the
    // loop, which gives 16 values.
    for (int32_t idx = 0; plugin.ExtIoGetSetting(idx, description, value) == 0; ++idx)
        values.emplace_back(value);
    ASSERT_EQ(values.size(), 16u);
    EXPECT_EQ(values[0], "Kelvra_4.x");
    EXPECT_EQ(values[1], "1");
    EXPECT_EQ(values[2], desktop_log());
    EXPECT_EQ(values[3], "20");
    EXPECT_EQ(values[6], "1");
    EXPECT_EQ(values[8], "1");
    EXPECT_EQ(values[9], "1000");
    EXPECT_EQ(values[11], "-1500");
    EXPECT_EQ(values[14], "3");
    EXPECT_EQ(plugin.ExtIoGetSetting(16, description, value), -1);
    EXPECT_EQ(plugin.ExtIoGetSetting(-1, description, value), -1);

    ASSERT_EQ(desktop_log().find('/'), std::string::npos);
    // Index 1 switches logging on, so the lines begin with index 3. Everything before the InitHW
    // line is compared, so an extra line fails the test too.
    EXPECT_EQ(log_since_banner().substr(0, log_since_banner().find("<T> InitHW()")),
              // Logging starts with the setting that switches it on, after its own line.
              "Called ExtIoSetSetting( idx = 3, '20' )\n"
              "Called ExtIoSetSetting( idx = 6, '1' )\n"
              "Called ExtIoSetSetting( idx = 8, '1' )\n"
              "Called ExtIoSetSetting( idx = 9, '1000' )\n"
              "Called ExtIoSetSetting( idx = 11, '-1500' )\n"
              "Called ExtIoSetSetting( idx = 14, '3' )\n");
    EXPECT_NE(log_since_banner().find("<T> InitHW()\n  return with 1\n"), std::string::npos);
}

TEST_F(WindowsHost, SettingsOfAnotherPluginOrWithoutTextAreIgnored) {
    // The foreign identifier at index 0 makes the plug-in pass over the 20 for index 3, which
    // stays at 16. The null texts must neither crash it nor change index 6 from 0.
    restore_settings(plugin, {{0, "Other_1.0"}, {3, "20"}, {0, nullptr}, {6, nullptr}});
    char description[1024], value[1024];
    ASSERT_EQ(plugin.ExtIoGetSetting(3, description, value), 0);
    EXPECT_STREQ(value, "16");
    ASSERT_EQ(plugin.ExtIoGetSetting(6, description, value), 0);
    EXPECT_STREQ(value, "0");
}

struct OpenRow {
    const char* label;
    const char* file_name;
    const char* device_number;
};

// The digit comes from DllMain's handle: GetModuleFileNameA of the copy the host loaded.
TEST(WindowsHostOpen, WithoutReceiverBoxesAndLogsNotFoundAndReadsTheModuleFile) {
    const OpenRow rows[] = {{"plain_name", "ExtIO_Kelvra.dll", "0"},
                            {"renamed_copy", "ExtIO_Kelvra2.dll", "2"}};
    for (const OpenRow& row : rows) {
        SCOPED_TRACE(row.label);
        DeleteFileA(desktop_log().c_str());
        Plugin plugin;
        std::string error;
        ASSERT_TRUE(plugin.load(row.file_name, &error)) << error;
        restore_settings(plugin, {{0, "Kelvra_4.x"}, {1, "1"}});
        plugin.VersionInfo("HDSDR", 2, 76);
        ASSERT_TRUE(plugin.InitHW(nullptr, nullptr, nullptr));
        plugin.SetCallback(&host_callback);
        EXPECT_FALSE(plugin.OpenHW());

        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].caption, "Error");
        EXPECT_EQ(g_boxes[0].owner, nullptr);
        EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
        const std::string& text = g_boxes[0].text;
        // Only the start is fixed, as the error code follows it. The log must then repeat the
        // box's text word for word right after the OpenHW() line.
        EXPECT_EQ(text.rfind("Kelvra not found! Error code ", 0), 0u) << text;
        const std::string log = log_since_banner();
        EXPECT_NE(log.find("<T> OpenHW()\n<T> " + text), std::string::npos) << log;
        EXPECT_EQ(log.find("Kelvra present"), std::string::npos);

        char description[1024], value[1024];
        // With "ExtIO_Kelvra2.dll" setting 14 reads 2, and without a digit in the name it reads 0.
        ASSERT_EQ(plugin.ExtIoGetSetting(14, description, value), 0);
        EXPECT_STREQ(value, row.device_number);
        ASSERT_EQ(plugin.ExtIoGetSetting(15, description, value), 0);
        EXPECT_EQ(lower(value), lower(plugin.path()));

        // Not streaming and no receiver: the stream refuses, stop and close are harmless.
        EXPECT_EQ(plugin.StartHW(100000000), 0);
        plugin.StopHW();
        plugin.CloseHW();
        // Either no notification or exactly one of status 108 is accepted; another status or a
        // second one fails.
        EXPECT_TRUE(g_notifications.empty() || g_notifications == std::vector<int32_t>{108});
    }
}

TEST_F(WindowsHost, OpenHwBeforeInitHwRefuses) {
    restore_settings(plugin, {{0, "Kelvra_4.x"}, {1, "1"}});
    EXPECT_FALSE(plugin.OpenHW());
    EXPECT_EQ(plugin.StartHW(100000000), 0);
    // StartHW shows up in the log as StartHW64, and the whole log is compared. Unlike a missing
    // receiver, this refusal shows no box.
    EXPECT_EQ(log_since_banner(),
              "<T> OpenHW()\n<T>   Error: previous InitHW() failed!\n"
              "<T> StartHW64()\n<T>   Error: previous InitHW() failed!\n");
    EXPECT_TRUE(g_boxes.empty());
}

DWORD WINAPI return_at_once(void*) {
    return 0;
}

// Attach and detach: threads started while loaded reach DllMain's thread attach, FreeLibrary
// after StopHW and CloseHW unloads the module and leaves no thread of it behind.
TEST(WindowsHostModule, FreeLibraryAfterCloseLeavesNoThreadAndUnloads) {
    // Taken before the load, so a thread left by the plug-in shows as a higher count after the
    // block.
    const int before = process_threads();
    {
        Plugin plugin;
        std::string error;
        ASSERT_TRUE(plugin.load("ExtIO_Kelvra.dll", &error)) << error;
        const HANDLE thread = CreateThread(nullptr, 0, return_at_once, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // Waiting makes sure the thread has come and gone while the DLL is loaded; the limit of 60
        // seconds keeps a hang in DllMain from blocking the run.
        ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        CloseHandle(thread);
        restore_settings(plugin, {{0, "Kelvra_4.x"}});
        plugin.VersionInfo("HDSDR", 2, 76);
        ASSERT_TRUE(plugin.InitHW(nullptr, nullptr, nullptr));
        EXPECT_FALSE(plugin.OpenHW());
        plugin.StopHW();
        plugin.CloseHW();
        // Unloads by hand to check the result; the destructor then has only the files to remove.
        EXPECT_TRUE(plugin.unload());
    }
    EXPECT_EQ(process_threads(), before);
}

}  // namespace
