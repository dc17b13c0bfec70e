/*
 * Watches the cookie file's folder with inotify and also looks on a timer, calling the jar's
 * reload_if_changed() from either; the jar decides from the file's stat whether anything changed,
 * so a wake for nothing costs only a stat. Each loop arms itself again from its own handler, and
 * both end when stop() closes the descriptor and cancels the timer.
 */
#include "service/shared/cookie_watch.h"

#include <sys/inotify.h>

#include <cstring>
#include <filesystem>

namespace qinglan::service {
namespace {

namespace asio = boost::asio;

// The slow look, for what inotify cannot see.
constexpr std::chrono::seconds kLookAgain{5};
// A write is looked at once it is whole (closed), not while it is under way.
constexpr std::uint32_t kChanges =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM;

}  // namespace

CookieFileWatch::CookieFileWatch(asio::io_context& loop, CookieJar& jar, const std::string& path)
    : jar_(jar),
      name_(std::filesystem::path(path).filename().string()),
      events_(loop),
      timer_(loop) {
    // If inotify or its watch cannot be set up, only the timer looks.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
        events_.assign(fd);
        // The folder is watched, not the file, so a file replaced by a rename or created later is
        // still seen; a bare file name watches the working directory.
        std::string folder = std::filesystem::path(path).parent_path().string();
        if (inotify_add_watch(fd, folder.empty() ? "." : folder.c_str(), kChanges) >= 0) {
            await_events();
        }
    }
    await_tick();
}

void CookieFileWatch::stop() {
    boost::system::error_code ignored;
    events_.close(ignored);
    timer_.cancel();
}

void CookieFileWatch::await_events() {
    events_.async_read_some(
        asio::buffer(buffer_), [this](boost::system::error_code error, std::size_t bytes) {
            if (error) {
                return;  // stopped; the timer still looks now and then until it is too
            }
            bool ours = false;
            // Each event is a fixed header then len bytes of NUL-padded name; the loop steps over
            // them and stops when no whole header is left.
            for (std::size_t at = 0; at + sizeof(inotify_event) <= bytes;) {
                inotify_event event{};
                // Copied out, as the buffer need not be aligned for inotify_event.
                std::memcpy(&event, buffer_.data() + at, sizeof(event));
                const char* name = buffer_.data() + at + sizeof(inotify_event);
                // Events for other names in the folder are ignored, and many events for this one
                // still give a single reload.
                ours = ours || (event.len > 0 && name_ == name);
                at += sizeof(inotify_event) + event.len;
            }
            if (ours) {
                jar_.reload_if_changed();
            }
            await_events();
        });
}

void CookieFileWatch::await_tick() {
    timer_.expires_after(kLookAgain);
    timer_.async_wait([this](boost::system::error_code error) {
        // A cancel by stop() arrives as an error and ends the loop.
        if (!error) {
            jar_.reload_if_changed();
            await_tick();
        }
    });
}

}  // namespace qinglan::service
