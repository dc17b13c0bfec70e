// The cookie file watched from the event loop, so that no read looks at the disk: the kernel
// says when the file is written, replaced or touched (inotify on its folder), and the jar reads
// it again at once; a slow timer looks too, for a change that the folder does not show (a
// symbolic link turned elsewhere).
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "service/shared/cookie_jar.h"

namespace qinglan::service {

class CookieFileWatch {
  public:
    CookieFileWatch(boost::asio::io_context& loop, CookieJar& jar, const std::string& path);
    // Ends the watch, so that the loop can run out of work.
    void stop();

  private:
    void await_events();
    void await_tick();

    CookieJar& jar_;
    std::string name_;  // the file's name in its folder
    boost::asio::posix::stream_descriptor events_;
    boost::asio::steady_timer timer_;
    std::array<char, 4096> buffer_{};
};

}  // namespace qinglan::service
