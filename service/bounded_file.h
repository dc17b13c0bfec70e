// The one way the service reads a file that its command line names (the cookies, the relay key):
// whatever the path turns out to be, the read is bounded in bytes and never waits. A device
// (/dev/zero, a terminal), a FIFO, a socket or a folder is refused with a sentence that says so,
// judged on what was opened, not on what the path looked like a moment before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qinglan::service {

struct FileBytes {
    std::string bytes;  // at most the bytes asked for
    bool whole = true;  // false when the file holds more than them
};

// At most `most_bytes` of the regular file at `path`, from its start; nothing, with `problem`
// set ("<what> <path> cannot be read: …", "… is a folder, not a file", …), for anything else.
std::optional<FileBytes> read_regular_file(const std::string& path, std::size_t most_bytes,
                                           const std::string& what, std::string& problem);

}  // namespace qinglan::service
