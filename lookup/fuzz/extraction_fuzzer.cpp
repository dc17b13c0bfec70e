// Feeds arbitrary page bytes through the extraction into an in-memory list and checks it against
// the plain model of the extraction (text_models.h), and what must hold for every page whatever
// the model says: no crash, and one row per "<a" at a character start of the block, less one
// when the block ends with "<a".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/address_extraction.h"
#include "lookup/fuzz/text_models.h"
#include "lookup/tests/memory_address_list.h"

namespace {

// Counts the delimiters that start a row, walking the block character by character: every "<a"
// at a character start, except one that ends the block.
std::size_t rows_expected(std::string_view block) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i + 2 <= block.size()) {
        if (block[i] == '<' && block[i + 1] == 'a') {
            i += 2;
            if (i < block.size()) {
                ++count;
            }
        } else {
            i += static_cast<unsigned char>(block[i]) >= 0x80 ? 2 : 1;
        }
    }
    return count;
}

bool rows_are(const qinglan::testing::MemoryAddressList& list,
              const std::vector<std::string>& rows) {
    if (list.rows.size() != rows.size()) {
        return false;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (list.rows[i].bytes() != rows[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qinglan;
    const Bytes body(data, data + size);
    const std::vector<std::string> expected_rows =
        models::model_read(std::string_view(reinterpret_cast<const char*>(data), size));

    // The read itself, on views of the body.
    qinglan::testing::MemoryAddressList list;
    list.rows.resize(3);  // rows of an earlier read are always replaced
    extract_addresses(body, list);
    if (!rows_are(list, expected_rows)) {
        std::abort();
    }

    // The same steps through the operations' Text forms, which copy every result.
    const Text block = text_between(bytes_to_text(body), models::kFrontMarker, models::kBackMarker);
    qinglan::testing::MemoryAddressList from_texts;
    fill_address_list(block, from_texts);
    if (!rows_are(from_texts, expected_rows)) {
        std::abort();
    }

    if (list.rows.size() != rows_expected(block.bytes())) {
        std::abort();
    }
    for (const Text& caption : list.rows) {
        if (caption.bytes().size() > block.bytes().size()) {
            std::abort();
        }
    }
    return 0;
}
