// The conversion between texts and the UTF-16 that Windows speaks.
#include "lookup/code_page.h"

#include <gtest/gtest.h>

namespace qinglan {
namespace {

TEST(CodePage, ConvertsThroughCodePage936WhateverTheSystemUses) {
    const Text text = "http://v.example/\xCF\xC2\xD4\xD8";
    EXPECT_EQ(to_wide(text), L"http://v.example/\u4E0B\u8F7D");
    EXPECT_EQ(from_wide(L"\u9752\u5C9A"), Text("\xC7\xE0\xE1\xB0"));  // 青岚
    EXPECT_EQ(from_wide(L""), Text());
}

}  // namespace
}  // namespace qinglan
