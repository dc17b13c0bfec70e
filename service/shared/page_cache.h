// Resolved pages, kept for a short time, and the resolves in progress: every read of a page in
// that time is answered from one resolve, and reads of a page that is being resolved wait for
// that resolve instead of starting their own.
//
// Only answers that another resolve would give again are kept (the page's rows, or "nothing
// playable"); failures, time-outs and "busy" are handed to the readers that waited, never kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/answer.h"
#include "service/resolve/resolution.h"

namespace qinglan::service {

// Whether a resolve's answer may be given to later readers of the page.
bool is_kept_answer(const Resolution& resolution);

// A kept answer as the instances share it (JSON), and back; nothing for text that is not one.
std::string kept_answer_text(const Resolution& resolution);
std::optional<Resolution> kept_answer_from_text(const std::string& text);

class PageCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Waiter = std::function<void(const Resolution&)>;

    PageCache(std::chrono::milliseconds keep_for, std::size_t most_pages);

    std::optional<Resolution> find(const std::string& key);
    void keep(const std::string& key, const Resolution& resolution);

    // An answer made of a kept page in one form (the result page for one service address, say),
    // kept with the page, so that each read of it need not be made again. A page keeps a few
    // forms only: forms follow what clients send (the host that they named).
    std::optional<Answer> rendering(const std::string& key, const std::string& form);
    void keep_rendering(const std::string& key, const std::string& form, const Answer& answer);

    // True: the caller resolves the page and must call `finish`. False: a resolve of the page
    // is in progress and `waiter` is called with its answer.
    bool lead_or_wait(const std::string& key, Waiter waiter);
    // Hands the answer to the readers that waited, and keeps it if it may be kept.
    void finish(const std::string& key, const Resolution& resolution);

    std::size_t waiting() const;  // readers waiting for a resolve of another
    std::chrono::milliseconds keep_for() const { return keep_for_; }

  private:
    struct Entry {
        Resolution resolution;
        Clock::time_point until;
        std::list<std::string>::iterator age;  // in `ages_`, oldest first
        std::map<std::string, Answer> renderings;
    };

    // The page's entry while it is good; an entry past its time is dropped. Under `mutex_`.
    Entry* live_entry(const std::string& key);
    void drop_oldest_while_full();

    std::chrono::milliseconds keep_for_;
    std::size_t most_pages_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> pages_;
    std::list<std::string> ages_;
    std::map<std::string, std::vector<Waiter>> in_progress_;
    std::size_t waiting_ = 0;
};

}  // namespace qinglan::service
