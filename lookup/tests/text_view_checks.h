// What tests check of the view forms of the text operations: that they give parts of what they
// were given, not copies.
#pragma once

#include <functional>

#include "lookup/text.h"

namespace qinglan::testing {

// Whether `part` is bytes of `whole` where they lie, rather than a copy of them.
inline bool lies_inside(TextView part, TextView whole) {
    const std::less_equal<const char*> not_after;
    return not_after(whole.bytes().data(), part.bytes().data()) &&
           not_after(part.bytes().data() + part.bytes().size(),
                     whole.bytes().data() + whole.bytes().size());
}

}  // namespace qinglan::testing
