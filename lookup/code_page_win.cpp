/*
 * Converts between texts and UTF-16 in two passes each: the first call, given no buffer, returns
 * the converted length, and the second writes into a string of exactly that size.
 */
#include "lookup/code_page.h"

#include <windows.h>

namespace qinglan {
namespace {

constexpr UINT kTextCodePage = 936;

}  // namespace

std::wstring to_wide(const Text& text) {
    const std::string_view bytes = text.bytes();
    const int size = static_cast<int>(bytes.size());
    const int wide_size = MultiByteToWideChar(kTextCodePage, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(kTextCodePage, 0, bytes.data(), size, wide.data(), wide_size);
    return wide;
}

Text from_wide(std::wstring_view wide) {
    const int size = static_cast<int>(wide.size());
    const int byte_size =
        WideCharToMultiByte(kTextCodePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(byte_size), '\0');
    WideCharToMultiByte(kTextCodePage, 0, wide.data(), size, bytes.data(), byte_size, nullptr,
                        nullptr);
    // A Text keeps only the bytes before the first zero byte, so a wide string holding L'\0' ends
    // there.
    return Text(bytes);
}

}  // namespace qinglan
