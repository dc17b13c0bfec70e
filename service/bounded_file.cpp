#include "service/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

// What a file that is not a regular one is, for the sentence that refuses it.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

}  // namespace

std::optional<FileBytes> read_regular_file(const std::string& path, std::size_t most_bytes,
                                           const std::string& what, std::string& problem) {
    const std::string named = what + " " + path;
    // Without blocking: opening a FIFO that nobody writes to would wait for a writer.
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        problem = named + " cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0) {
        problem = named + " cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = named + " is " + kind_of(status.st_mode) + ", not a file";
        return std::nullopt;
    }
    FileBytes read;
    // One byte past the most tells whether the file holds more, whatever its size said.
    read.bytes.resize(most_bytes + 1);
    std::size_t filled = 0;
    while (filled < read.bytes.size()) {
        const ssize_t count =
            ::read(file.get(), read.bytes.data() + filled, read.bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            problem = named + " cannot be read: " + std::strerror(errno);
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    read.whole = filled <= most_bytes;
    read.bytes.resize(std::min(filled, most_bytes));
    return read;
}

}  // namespace qinglan::service
