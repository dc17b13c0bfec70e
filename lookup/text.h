// The text layer of the address lookup: code-page-936 byte strings, views of them, and the
// operations on them that the extraction needs. Positions are 1-based and count bytes; a byte of
// 0x80 or above starts a double-byte character together with the byte after it. A failed search
// gives -1, an ordinary integer that callers compute with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qinglan {

class Text;

// A text's bytes seen where they lie: the same bytes that a Text holds (code page 936, ending
// before the first zero byte), not copied, so that operations on parts of one large page cost no
// copy of it. It must not outlive the bytes it shows. The empty view is an ordinary value.
class TextView {
  public:
    constexpr TextView() = default;
    // A text's bytes; implicit, so that every view form also takes a text as it is.
    TextView(const Text& text);  // NOLINT(google-explicit-constructor)
    // Takes the bytes up to, not including, the first zero byte. Explicit, as are all the ways
    // to a view other than from a text, so that a call with literals or strings still picks the
    // Text form of an operation.
    explicit TextView(std::string_view bytes);
    // A C string ends at its first zero byte already.
    explicit constexpr TextView(const char* bytes) : bytes_(bytes != nullptr ? bytes : "") {}

    constexpr std::string_view bytes() const { return bytes_; }
    constexpr bool empty() const { return bytes_.empty(); }

    friend constexpr bool operator==(TextView, TextView) = default;

  private:
    // The parts that mid_text and split_on cut hold no zero byte, since this view holds none,
    // so they are made without looking for one.
    TextView part(std::size_t offset, std::size_t count) const;

    friend TextView mid_text(TextView text, std::int64_t start, std::int64_t count);
    friend std::vector<TextView> split_on(TextView text, TextView delimiter);

    std::string_view bytes_;
};

// A byte string in code page 936 that ends at its first zero byte, so it never holds one.
// The empty text is an ordinary value; there is no "absent" text.
class Text {
  public:
    Text() = default;
    // Takes the bytes up to, not including, the first zero byte.
    Text(std::string_view bytes);  // NOLINT(google-explicit-constructor): texts are values
    Text(const char* bytes);       // NOLINT(google-explicit-constructor)
    Text(const std::string& bytes) : Text(std::string_view(bytes)) {}  // NOLINT
    // A copy of a view's bytes. Explicit, so that no page is copied by accident.
    explicit Text(TextView view) : bytes_(view.bytes()) {}

    std::string_view bytes() const { return bytes_; }
    const char* c_str() const { return bytes_.c_str(); }
    bool empty() const { return bytes_.empty(); }

    friend bool operator==(const Text&, const Text&) = default;

  private:
    std::string bytes_;
};

inline TextView::TextView(const Text& text) : bytes_(text.bytes()) {}

// Any bytes, zero bytes included: the body of an HTTP response.
using Bytes = std::vector<std::uint8_t>;

// The members of a split text, in the order in which they occur.
using TextArray = std::vector<Text>;

// The parts of a split view, in the order in which they occur; each lies inside the view.
using TextViewArray = std::vector<TextView>;

// The operations on texts. Positions and counts are 32-bit, as texts give them.
std::int32_t length_of_text(const Text& text);
// The position of the first `sought` that starts a character of `searched`, or -1. An empty
// `sought` is found at 1 in any text but the empty one.
std::int32_t find_in_text(const Text& searched, const Text& sought);
// The `count` bytes from position `start`, fewer at the end of the text; empty for a start
// outside the text or a count of zero or less.
Text mid_text(const Text& text, std::int32_t start, std::int32_t count);
Text left_text(const Text& text, std::int32_t count);
Text lower_text(const Text& text);
Text join_texts(const Text& first, const Text& second);
// The pieces between the `delimiter`s that start characters: none for the empty text, the whole
// text for the empty delimiter, and no empty piece after a delimiter that ends the text.
TextArray split_on(const Text& text, const Text& delimiter);
Text bytes_to_text(const Bytes& bytes);
std::int32_t compare_texts(const Text& first, const Text& second);

// The same operations on views, which the Text forms above call: each rule is written once, here.
// The results lie inside the views they were given, and positions and counts are 64-bit, so that
// sums of a page's positions and lengths cannot overflow.
std::int64_t length_of_text(TextView text);
std::int64_t find_in_text(TextView searched, TextView sought);
TextView mid_text(TextView text, std::int64_t start, std::int64_t count);
TextViewArray split_on(TextView text, TextView delimiter);
// What bytes_to_text gives, seen in `bytes` instead of copied.
TextView bytes_to_text_view(const Bytes& bytes);
TextView bytes_to_text_view(Bytes&& bytes) = delete;  // the view would outlive its bytes

// Lets test frameworks and logs show a text's bytes.
std::ostream& operator<<(std::ostream& out, const Text& text);
std::ostream& operator<<(std::ostream& out, TextView text);

}  // namespace qinglan
