// The tool's texts must reach the program as code-page-936 bytes, whatever the source encoding.
#include "ui/ui_texts.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lookup/code_page.h"

namespace qinglan {
namespace {

TEST(UiTexts, AreCodePage936Bytes) {
    EXPECT_EQ(std::string(kReadButtonText), "\xB6\xC1\xC8\xA1");    // 读取
    EXPECT_EQ(std::string(kDownloadMenuText), "\xCF\xC2\xD4\xD8");  // 下载
    EXPECT_EQ(std::string(kCopyMenuText), "\xB8\xB4\xD6\xC6");      // 复制
    EXPECT_EQ(std::string(kMainWindowCaption),
              "\xC7\xE0\xE1\xB0 - \xCA\xD3\xC6\xB5\xCF\xC2\xD4\xD8\xB9\xA4\xBE\xDF");
}

// The version resource is compiled from a code-page-936 script; its texts must arrive whole.
TEST(Resources, TheVersionInformationCarriesTheChineseDescription) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, data.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\080403a8\\FileDescription", &value,
                               &length));
    EXPECT_EQ(from_wide(static_cast<const wchar_t*>(value)),
              Text("\xC7\xE0\xE1\xB0 - \xCA\xD3\xC6\xB5\xCF\xC2\xD4\xD8\xB9\xA4\xBE\xDF"));
}

// The identities of the assemblies in the program's own activation context, the one built from
// its manifest (a null context with no flags is the process's default one).
std::vector<std::wstring> assemblies_of_the_program() {
    SIZE_T needed = 0;
    QueryActCtxW(0, nullptr, nullptr, ActivationContextDetailedInformation, nullptr, 0, &needed);
    std::vector<unsigned char> context(needed);
    if (needed == 0 || !QueryActCtxW(0, nullptr, nullptr, ActivationContextDetailedInformation,
                                     context.data(), context.size(), &needed)) {
        return {};
    }
    const auto& detail =
        *reinterpret_cast<const ACTIVATION_CONTEXT_DETAILED_INFORMATION*>(context.data());
    std::vector<std::wstring> identities;
    for (DWORD index = 1; index <= detail.ulAssemblyCount; ++index) {
        QueryActCtxW(0, nullptr, &index, AssemblyDetailedInformationInActivationContext, nullptr, 0,
                     &needed);
        std::vector<unsigned char> assembly(needed);
        if (needed != 0 &&
            QueryActCtxW(0, nullptr, &index, AssemblyDetailedInformationInActivationContext,
                         assembly.data(), assembly.size(), &needed)) {
            identities.emplace_back(
                reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(
                    assembly.data())
                    ->lpAssemblyEncodedAssemblyIdentity);
        }
    }
    return identities;
}

// The manifest must bring common controls 6, the system's look of the controls, for whichever
// processor the program is built for: a dependency on another processor's assembly is refused
// by Windows and silently leaves the old controls under Wine.
TEST(Resources, TheManifestBringsCommonControls6) {
    const auto identities = assemblies_of_the_program();
    const bool found = std::any_of(identities.begin(), identities.end(), [](const auto& identity) {
        return identity.starts_with(L"Microsoft.Windows.Common-Controls,") &&
               identity.find(L"version=\"6.") != std::wstring::npos;
    });
    EXPECT_TRUE(found) << "assemblies in the program's context: " << identities.size();
}

}  // namespace
}  // namespace qinglan
