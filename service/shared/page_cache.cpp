/*
 * Keeps resolved pages in memory for `keep_for_`, at most `most_pages_` of them, with a few
 * rendered answers per page, and lets concurrent reads of one page share a single resolve. Entries
 * sit in `pages_` by key. `ages_` lists the keys oldest first, and each entry holds an iterator to
 * its own node, so dropping it takes constant time. Expired entries are removed lazily, when a
 * read touches them. A reader calls `lead_or_wait`: the leader resolves and calls `finish`, which
 * keeps the answer if it may be kept and then calls every waiter outside the lock. The free
 * functions turn a kept Resolution into JSON text and back, for sharing between instances.
 */
#include "service/shared/page_cache.h"

#include <nlohmann/json.hpp>

namespace qinglan::service {
namespace {

// Forms of one kept page: a result page and a JSON answer for each of a few service addresses.
constexpr std::size_t kMostRenderings = 8;

using nlohmann::json;

// What a relayed row's relay fetches: the site's addresses and headers stay with the instances,
// which serve the row's relay from them; the ticket only names the row.
json source_to_json(const RelaySource& source) {
    // Each input keeps its url, its header map and its stream name, the same three fields that
    // `source_from_json` reads back in that order.
    json inputs = json::array();
    for (const RelayInput& input : source.inputs) {
        inputs.push_back(
            {{"url", input.url}, {"headers", input.headers}, {"stream", input.stream}});
    }
    // The kind is written by name, so `relay_kind_named` can map it back when the text is read.
    return {{"kind", relay_kind_name(source.kind)}, {"ext", source.ext}, {"inputs", inputs}};
}

// Throws json::exception for what is not one.
RelaySource source_from_json(const json& value) {
    RelaySource source;
    // `at` throws json::exception on a missing or non-string field, which `kept_answer_from_text`
    // turns into "no answer".
    const std::optional<RelayKind> kind = relay_kind_named(value.at("kind").get<std::string>());
    if (!kind) {
        // An unknown kind name is raised as a json exception too, so the caller's single catch
        // handles it like any other malformed field.
        throw json::other_error::create(501, "no such relay kind", &value);
    }
    source.kind = *kind;
    source.ext = value.at("ext").get<std::string>();
    for (const json& input : value.at("inputs")) {
        source.inputs.push_back({input.at("url").get<std::string>(),
                                 input.at("headers").get<std::map<std::string, std::string>>(),
                                 input.at("stream").get<std::string>()});
    }
    return source;
}

}  // namespace

bool is_kept_answer(const Resolution& resolution) {
    // Every other outcome is refused, so `keep` drops it and it only reaches the waiters through
    // `finish`.
    return resolution.outcome == Outcome::ok || resolution.outcome == Outcome::unsupported;
}

std::string kept_answer_text(const Resolution& resolution) {
    json rows = json::array();
    for (const MediaAddress& row : resolution.addresses) {
        rows.push_back({{"url", row.url},
                        {"relay_path", row.relay_path},
                        {"label", row.label},
                        {"format_id", row.format_id},
                        {"format", row.format},
                        {"ext", row.ext},
                        {"resolution", row.resolution},
                        {"size", row.size ? json(*row.size) : json()},
                        {"size_is_estimate", row.size_is_estimate},
                        {"part", row.part},
                        {"part_title", row.part_title},
                        {"part_page", row.part_page},
                        {"relay", row.relay ? source_to_json(*row.relay) : json()}});
    }
    return json{{"ok", resolution.outcome == Outcome::ok},
                {"title", resolution.title},
                {"id", resolution.video_id},
                {"detail", resolution.detail},
                {"thumbnail", resolution.thumbnail},
                {"thumbnail_path", resolution.thumbnail_path},
                {"duration", resolution.duration ? json(*resolution.duration) : json()},
                {"rows", std::move(rows)}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Resolution> kept_answer_from_text(const std::string& text) {
    // With exceptions off, bad text parses to a discarded value, which is not an object and so
    // yields nullopt.
    const json value = json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("rows") || !value["rows"].is_array()) {
        return std::nullopt;
    }
    try {
        Resolution resolution;
        resolution.outcome = value.at("ok").get<bool>() ? Outcome::ok : Outcome::unsupported;
        resolution.title = value.at("title").get<std::string>();
        // `id`, `thumbnail` and `thumbnail_path` default to empty when absent, while `title` and
        // `detail` are required and throw through `at`.
        resolution.video_id = value.value("id", std::string());
        resolution.detail = value.at("detail").get<std::string>();
        resolution.thumbnail = value.value("thumbnail", std::string());
        resolution.thumbnail_path = value.value("thumbnail_path", std::string());
        if (value.contains("duration") && value["duration"].is_number()) {
            resolution.duration = value["duration"].get<double>();
        }
        for (const json& row : value["rows"]) {
            MediaAddress address;
            address.url = row.at("url").get<std::string>();
            address.relay_path = row.at("relay_path").get<std::string>();
            address.label = row.at("label").get<std::string>();
            address.format_id = row.at("format_id").get<std::string>();
            address.format = row.at("format").get<std::string>();
            address.ext = row.at("ext").get<std::string>();
            address.resolution = row.at("resolution").get<std::string>();
            // A null size (written for an empty optional) leaves `size` empty. A missing `size`
            // field still throws through `at`.
            if (row.at("size").is_number_integer()) {
                address.size = row["size"].get<std::int64_t>();
            }
            address.size_is_estimate = row.at("size_is_estimate").get<bool>();
            address.part = row.at("part").get<int>();
            address.part_title = row.at("part_title").get<std::string>();
            address.part_page = row.at("part_page").get<bool>();
            // A null relay means the row has none. Otherwise the nested object must pass
            // `source_from_json`, or the whole text is refused.
            if (!row.at("relay").is_null()) {
                address.relay = source_from_json(row["relay"]);
            }
            resolution.addresses.push_back(std::move(address));
        }
        return resolution;
    } catch (const json::exception&) {
        return std::nullopt;  // written by another version, or not by us
    }
}

// `most_pages` is raised to at least 1. With 0, `drop_oldest_while_full` would erase even the page
// that `keep` had just added.
PageCache::PageCache(std::chrono::milliseconds keep_for, std::size_t most_pages)
    : keep_for_(keep_for), most_pages_(std::max<std::size_t>(most_pages, 1)) {}

// A page counts as expired once `until` is at or before now. Both its `pages_` entry and its
// `ages_` node are erased, so the two containers stay in step.
PageCache::Entry* PageCache::live_entry(const std::string& key) {
    const auto found = pages_.find(key);
    if (found == pages_.end()) {
        return nullptr;
    }
    if (found->second.until <= Clock::now()) {
        ages_.erase(found->second.age);
        pages_.erase(found);
        return nullptr;
    }
    return &found->second;
}

std::optional<Resolution> PageCache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const Entry* entry = live_entry(key);
    // A copy is returned, so the caller holds nothing that points into `pages_` after the lock is
    // released.
    return entry != nullptr ? std::optional<Resolution>(entry->resolution) : std::nullopt;
}

std::optional<Answer> PageCache::rendering(const std::string& key, const std::string& form) {
    std::lock_guard lock(mutex_);
    const Entry* entry = live_entry(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const auto found = entry->renderings.find(form);
    return found != entry->renderings.end() ? std::optional<Answer>(found->second) : std::nullopt;
}

void PageCache::keep_rendering(const std::string& key, const std::string& form,
                               const Answer& answer) {
    std::lock_guard lock(mutex_);
    Entry* entry = live_entry(key);
    // A form is kept only while the page is live and holds fewer than kMostRenderings forms. Forms
    // beyond that are rendered on every read. `try_emplace` keeps the first answer stored for a
    // form and ignores later ones.
    if (entry != nullptr && entry->renderings.size() < kMostRenderings) {
        entry->renderings.try_emplace(form, answer);
    }
}

void PageCache::keep(const std::string& key, const Resolution& resolution) {
    // A non-positive `keep_for_` turns keeping off altogether; this is checked before the lock is
    // taken.
    if (!is_kept_answer(resolution) || keep_for_.count() <= 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Re-keeping a key first removes its old node from `ages_`, so each key appears there once.
    // The page moves to the youngest end, and its renderings start empty again.
    if (const auto found = pages_.find(key); found != pages_.end()) {
        ages_.erase(found->second.age);
        pages_.erase(found);
    }
    ages_.push_back(key);
    // `std::prev(end())` is the node just pushed. List iterators stay valid while other nodes are
    // added or erased.
    pages_[key] = Entry{resolution, Clock::now() + keep_for_, std::prev(ages_.end()), {}};
    drop_oldest_while_full();
}

// Drops pages by age of keeping, not by last read, and pages already expired but not yet read
// still count. Example: with `most_pages_` 2 and A then B kept, keeping C drops A. The map erase
// runs before `pop_front` because it uses the key held in that front node.
void PageCache::drop_oldest_while_full() {
    while (pages_.size() > most_pages_) {
        pages_.erase(ages_.front());
        ages_.pop_front();
    }
}

bool PageCache::lead_or_wait(const std::string& key, Waiter waiter) {
    std::lock_guard lock(mutex_);
    // `try_emplace` creates an empty waiter list when no resolve is in progress, which makes this
    // caller the leader; the leader's own `waiter` is not stored.
    const auto [found, leading] = in_progress_.try_emplace(key);
    if (!leading) {
        found->second.push_back(std::move(waiter));
        ++waiting_;
    }
    return leading;
}

void PageCache::finish(const std::string& key, const Resolution& resolution) {
    // Keeping comes before the in-progress entry is removed. For a kept answer, there is then no
    // moment when a new reader finds the page neither cached nor in progress and starts a second
    // resolve.
    keep(key, resolution);
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        const auto found = in_progress_.find(key);
        if (found == in_progress_.end()) {
            // No resolve is recorded for the key, so there is no one to tell; the answer has still
            // been kept above.
            return;
        }
        waiters = std::move(found->second);
        waiting_ -= waiters.size();
        in_progress_.erase(found);
    }
    // Waiters run after the lock is released, so one may call back into this cache without
    // deadlocking on the non-recursive mutex.
    for (const Waiter& waiter : waiters) {
        waiter(resolution);
    }
}

std::size_t PageCache::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace qinglan::service
