// The resources of the built exe, read back as Windows reads them: the version resource (file
// properties, the MSI's file versioning), the manifest (the Windows versions the exe is built for)
// and the message table that Event Viewer takes the event log texts from.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "service/hub/platform/win32_text.hpp"
#include "service_messages.h"

namespace marrowfen::hub {
namespace {

// The exe sits in src/ beside tests/, where this test runs from.
std::wstring service_exe() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    path.resize(path.find_last_of(L'\\') + 1);
    return path + L"..\\src\\MarrowfenHelperService.exe";
}

class ServiceResources : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryExW(service_exe().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "cannot load " << *from_wide(service_exe()) << ": " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

TEST_F(ServiceResources, VersionInfoNamesTheProductAndItsVersion) {
    const std::wstring exe = service_exe();
    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &unused);
    ASSERT_NE(size, 0u) << "no version resource: " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD version_ms = (SERVICE_VERSION_MAJOR << 16) | SERVICE_VERSION_MINOR;
    const DWORD version_ls = SERVICE_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, version_ms);
    EXPECT_EQ(fixed->dwFileVersionLS, version_ls);
    EXPECT_EQ(fixed->dwProductVersionMS, version_ms);
    EXPECT_EQ(fixed->dwProductVersionLS, version_ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    // The strings, in the language and code page that the translation table names.
    struct Translation {
        WORD language;
        WORD code_page;
    }* translation = nullptr;
    UINT translation_size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &translation_size));
    ASSERT_GE(translation_size, sizeof(Translation));
    EXPECT_EQ(translation->language, 0x0409);
    EXPECT_EQ(translation->code_page, 1200);
    const struct {
        const wchar_t* name;
        std::string value;
    } strings[] = {
        {L"ProductName", "Marrowfen Helper Service"},
        {L"FileDescription", "Marrowfen Helper Service"},
        {L"FileVersion", SERVICE_VERSION},
        {L"ProductVersion", SERVICE_VERSION},
        {L"OriginalFilename", "MarrowfenHelperService.exe"},
        {L"LegalCopyright", "Copyright 2026 The Marrowfen Helper Service developers. All rights reserved."},
    };
    for (const auto& string : strings) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + string.name;
        wchar_t* value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << *from_wide(string.name);
        EXPECT_EQ(from_wide(value), string.value) << *from_wide(string.name);
    }
}

TEST_F(ServiceResources, ManifestNamesTheSupportedWindowsVersions) {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr) << "no manifest: " << GetLastError();
    HGLOBAL loaded = LoadResource(module_, found);
    ASSERT_NE(loaded, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                               SizeofResource(module_, found));
    for (const char* expected : {
             "xmlns=\"urn:schemas-microsoft-com:compatibility.v1\"",
             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\" />",  // Windows 10 and 11
             "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\" />",
             "version=\"" SERVICE_VERSION ".0\"",
         }) {
        EXPECT_NE(manifest.find(expected), std::string::npos) << expected << " in\n" << manifest;
    }
}

// Event Viewer formats an event's text from the source's message file with the event's strings as
// inserts; the fatal error's message must give back the line as it is, with nothing around it.
// Each message shows its line as it is: the fatal error, and the lines of who used the service,
// each kind under an ID of its own, with the severity Event Viewer shows (the ID's top two bits).
TEST_F(ServiceResources, EachMessageIsTheLineItself) {
    struct Case {
        DWORD id;
        DWORD severity;  // 1 informational, 2 warning, 3 error
        std::wstring line;
    };
    const Case cases[] = {
        {MSG_FATAL_ERROR, 3,
         L"error binding to 127.0.0.1:47890: error creating server listener: Only one "
         L"usage of each socket address is normally permitted. (os error 10048)"},
        {MSG_CHILD_STARTED, 1,
         L"started \"C:\\\\t.exe\" with argument \"\": child pid 8; caller unknown; HTTP/2"},
        {MSG_CHILD_STOPPED, 1, L"stopped child pid 8, exit code 1; caller unknown; HTTP/1.1"},
        {MSG_BROWSER_REFUSED, 2, L"refused a browser's request \"GET\" \"/ping\": Host not allowed"},
        {MSG_ACT_LINES_LEFT_OUT, 2, L"left out 3 lines of starts, stops and refused requests"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id >> 30, c.severity) << c.id;
        const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(c.line.c_str())};
        wchar_t* text = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
            module_, c.id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0,
            reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
        ASSERT_NE(length, 0u) << "no message " << c.id << ": " << GetLastError();
        EXPECT_EQ(std::wstring(text, length), c.line);
        LocalFree(text);
    }
}

}  // namespace
}  // namespace marrowfen::hub
