#include "service/relay/download_name.h"

#include <algorithm>
#include <array>
#include <utility>

#include "service/ascii.h"
#include "service/relay/relay_headers.h"

namespace qinglan::service {
namespace {

// The characters Windows refuses in a file name, and the full-width forms that stand for them.
constexpr std::array<std::pair<char, std::string_view>, 9> kFullWidth = {{
    {'"', "＂"},
    {'/', "／"},
    {':', "："},
    {'?', "？"},
    {'*', "＊"},
    {'<', "＜"},
    {'>', "＞"},
    {'|', "｜"},
    {'\\', "＼"},
}};

// Names that Windows takes for devices, with any extension.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

constexpr std::string_view kAudioSuffix = " (音频)";
constexpr std::size_t kMostIdChars = 64;

bool is_control(unsigned char byte, unsigned char next) {
    // C0 controls and DEL, and the C1 controls (U+0080 to U+009F: C2 80 to C2 9F).
    return byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F);
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The title with every character a Windows name takes: no controls, full-width forms for the
// refused ones, single spaces, none at its start.
std::string windows_characters(std::string_view title) {
    std::string name;
    for (std::size_t i = 0; i < title.size(); ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        const auto next = static_cast<unsigned char>(i + 1 < title.size() ? title[i + 1] : '\0');
        if (is_control(byte, next)) {
            i += byte == 0xC2 ? 1 : 0;
            continue;
        }
        const auto* full = std::find_if(kFullWidth.begin(), kFullWidth.end(),
                                        [&](const auto& entry) { return entry.first == title[i]; });
        if (full != kFullWidth.end()) {
            name += full->second;
        } else if (title[i] != ' ' || (!name.empty() && name.back() != ' ')) {
            name += title[i];
        }
    }
    return name;
}

// Without spaces at its end, nor dots, which Windows drops from a name.
void trim_end(std::string& stem) {
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) {
        stem.pop_back();
    }
}

// At most `bytes`, cut where a UTF-8 character starts.
void cut_to(std::string& stem, std::size_t bytes) {
    if (stem.size() <= bytes) {
        return;
    }
    while (bytes > 0 && is_continuation(static_cast<unsigned char>(stem[bytes]))) {
        --bytes;
    }
    stem.resize(bytes);
}

bool is_device_name(std::string_view stem) {
    const std::string first(stem.substr(0, stem.find('.')));
    std::string lower;
    for (const char c : first) {
        lower += ascii_lower(c);
    }
    return std::find(kDeviceNames.begin(), kDeviceNames.end(), lower) != kDeviceNames.end();
}

// Letters, digits, '-' and '_' of `text`, at most `most` of them.
std::string ascii_word(std::string_view text, std::size_t most) {
    std::string word;
    for (const char c : text) {
        if (word.size() < most && (is_ascii_alphanumeric(c) || c == '-' || c == '_')) {
            word += c;
        }
    }
    return word;
}

}  // namespace

std::string saved_name(const DownloadName& name) {
    const std::string extension = "." + safe_extension(name.ext);
    const std::string_view suffix = name.row == "audio" ? kAudioSuffix : std::string_view();
    std::string stem = windows_characters(name.title);  // starts with no space
    cut_to(stem, kMostNameBytes - extension.size() - suffix.size());
    trim_end(stem);
    if (stem.empty()) {
        stem = ascii_word(name.video_id, kMostIdChars);
    }
    if (stem.empty()) {
        stem = "video";
    }
    if (is_device_name(stem)) {
        stem.insert(0, "_");
    }
    return stem + std::string(suffix) + extension;
}

std::string ascii_name(const DownloadName& name) {
    std::string stem = ascii_word(name.video_id, kMostIdChars);
    while (!stem.empty() && stem.front() == '-') {
        stem.erase(0, 1);  // a name that starts with '-' reads as an option to a command
    }
    if (stem.empty()) {
        stem = "video";
    }
    const std::string row = ascii_word(name.row, kMostIdChars);
    if (!row.empty()) {
        stem += "-" + row;
    }
    return stem + "." + safe_extension(name.ext);
}

std::string_view row_of_label(std::string_view label) {
    return label.substr(0, label.find('-'));
}

}  // namespace qinglan::service
