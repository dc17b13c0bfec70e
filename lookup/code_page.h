// Texts are code-page-936 bytes; Windows speaks UTF-16. These convert between the two through
// code page 936 named explicitly, so nothing depends on the system's own code page. Windows only
// (code_page_win.cpp): the window code and the page fetch both hand texts to the system.
#pragma once

#include <string>
#include <string_view>

#include "lookup/text.h"

namespace qinglan {

std::wstring to_wide(const Text& text);
Text from_wide(std::wstring_view wide);

}  // namespace qinglan
