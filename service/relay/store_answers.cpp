#include "service/relay/store_answers.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "service/relay/relay_headers.h"
#include "service/unique_fd.h"

namespace qinglan::service {

namespace {

using Clock = RelayClock;

// What the relay address answers from an entry of the store.
enum class KeptAnswer {
    stream,   // the streamed bytes: whole, or the range asked
    to_made,  // a 302 to the made file's own address
    // The made file whole (200, with its own ETag), for a client that resumes streamed bytes
    // that are no longer kept: a fresh start, never other bytes at its offset.
    made_afresh,
};

// Whether a request starts a download rather than resuming one: no Range, or "bytes=0-" (what
// a browser's <video> asks first).
bool starts_download(std::optional<std::string_view> range) {
    return !range || *range == "bytes=0-";
}

// One address, one file: the relay address means the streamed bytes for as long as they are
// kept, and the made file has an address of its own. Once the made file is there, a download
// that starts at the relay address is sent on to it. A request that resumes (a Range past the
// start; aria2c -c asks for the whole first, to learn its length) goes on with the file its
// client was given here last: wget -c, curl -C - and aria2c send no If-Range. One with an
// If-Range gets the file that its validator names.
KeptAnswer kept_answer(const MadeEntry& entry, const KeptRequest& request) {
    const std::optional<MadeEntry::Made> made = entry.made();
    if (!made) {
        return KeptAnswer::stream;  // the only file: being made, or its rewrite failed
    }
    // The streamed bytes may have been dropped for room once the made file was there.
    const bool stream_kept = entry.stream().kept;
    std::optional<std::string_view> range = request.range;
    if (range && request.if_range) {
        if (*request.if_range == entry.stream_etag()) {
            return stream_kept ? KeptAnswer::stream : KeptAnswer::made_afresh;
        }
        if (*request.if_range == made->etag || *request.if_range == http_date(made->modified)) {
            return KeptAnswer::to_made;
        }
        range.reset();  // a validator of neither file: the whole is asked for
    }
    const std::optional<MadeEntry::Given> given = entry.given(request.client);
    const bool given_stream = given == MadeEntry::Given::stream;
    if (!range) {
        return given_stream && stream_kept ? KeptAnswer::stream : KeptAnswer::to_made;
    }
    if (starts_download(range) || given == MadeEntry::Given::made) {
        return KeptAnswer::to_made;
    }
    // A resume of the streamed bytes, or of whatever this address gave a client it no longer
    // remembers: the streamed bytes, while they are kept.
    return stream_kept ? KeptAnswer::stream : KeptAnswer::made_afresh;
}

// Counts a download among the readers of an entry's stream while it lasts.
class StreamReader {
  public:
    explicit StreamReader(MadeEntry& entry) : entry_(entry) { entry_.add_reader(); }
    ~StreamReader() { entry_.remove_reader(); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

  private:
    MadeEntry& entry_;
};

// A kept file of `size` bytes, whole or the range asked.
Ending send_kept(ClientStream& client, int file, const RangeAsked& asked, KeptFileHead head) {
    const std::uint64_t size = *head.size;
    switch (asked.kind) {
        case RangeAsked::Kind::unsatisfiable:
            return client.send_head(unsatisfiable_range_head(size)) ? Ending::complete
                                                                    : Ending::client_gone;
        case RangeAsked::Kind::span:
            head.span = {asked.span.first, asked.span.last};
            break;
        case RangeAsked::Kind::whole:
            break;
    }
    const std::uint64_t first = head.span ? head.span->first : 0;
    const std::uint64_t count = head.span ? head.span->second - first + 1 : size;
    if (!client.send_head(kept_file_head(head))) {
        return Ending::client_gone;
    }
    return client.send_file(file, first, static_cast<std::size_t>(count)) && client.end_body()
               ? Ending::complete
               : cut_short(client);
}

// The stream of a file still being made, sent in chunks as it grows.
Ending follow_stream(ClientStream& client, const MadeEntry& entry, int file,
                     const RelayOptions& options, const KeptFileHead& head) {
    if (!client.send_head(kept_file_head(head))) {
        return Ending::client_gone;
    }
    if (client.head_only()) {
        return Ending::complete;
    }
    std::uint64_t sent = 0;
    auto last_growth = Clock::now();
    for (;;) {
        if (client.gone_lately()) {
            return Ending::client_gone;
        }
        if (const std::optional<Ending> out_of_pace = client.judge_pace()) {
            return *out_of_pace;
        }
        const MadeEntry::Stream stream = entry.wait_beyond(sent, kGoneCheckEvery);
        if (stream.bytes > sent) {
            if (!client.send_file(file, sent, static_cast<std::size_t>(stream.bytes - sent))) {
                return cut_short(client);
            }
            sent = stream.bytes;
            last_growth = Clock::now();
        } else if (stream.whole) {
            return client.end_body() ? Ending::complete : cut_short(client);
        } else if (stream.failed || Clock::now() - last_growth >= options.stall) {
            return Ending::failed;  // without the last chunk: the client sees it fail
        }
    }
}

// Waits until the stream being made is whole, for a range of it needs its length: its state
// then, or nothing when it failed, stalled or the client went away.
std::optional<MadeEntry::Stream> wait_until_whole(ClientStream& client, const MadeEntry& entry,
                                                  const RelayOptions& options) {
    MadeEntry::Stream stream = entry.stream();
    auto last_growth = Clock::now();
    while (!stream.whole) {
        if (stream.failed || client.gone_lately() || Clock::now() - last_growth >= options.stall) {
            return std::nullopt;
        }
        const std::uint64_t before = stream.bytes;
        stream = entry.wait_beyond(before, kGoneCheckEvery);
        if (stream.bytes > before) {
            last_growth = Clock::now();
        }
    }
    return stream;
}

// The made file's own address: the relay address, a seal of the made file's identity (its
// ETag) under the relay key, and the file's plain ASCII name, for clients that save a file
// under the last part of its address. Unguessable, like the relay address it extends, and
// bound to the one made file: another one made later for the same media has another.
constexpr std::size_t kMadeSealBytes = 16;

std::string made_seal(const RelayKey& key, std::string_view relay_path,
                      const MadeEntry::Made& made) {
    return base64url_encode(
        key.sign("made\n" + std::string(relay_path) + "\n" + made.etag).substr(0, kMadeSealBytes));
}

// The made file, whole or the range asked (when `if_range`, if any, names it).
Ending send_made(ClientStream& client, const MadeEntry::Made& made, const KeptContext& context,
                 const KeptRequest& request, int file) {
    KeptFileHead head{context.name, made.etag, made.modified, made.size, std::nullopt};
    const bool validated = !request.if_range || *request.if_range == made.etag ||
                           *request.if_range == http_date(made.modified);
    const RangeAsked asked =
        request.range && validated ? range_asked(request.range, made.size) : RangeAsked{};
    return send_kept(client, file, asked, head);
}

// The streamed bytes of an entry, as the relay address gives them.
Ending serve_stream(ClientStream& client, MadeEntry& entry, const KeptContext& context,
                    const KeptRequest& request, const RelayOptions& options, int file) {
    const StreamReader reading(entry);
    KeptFileHead head{context.name, entry.stream_etag(), std::nullopt, std::nullopt, std::nullopt};
    // A HEAD is answered at once while the stream is made: with the head of a GET that follows
    // the making. Once the stream is whole, a HEAD goes the way of a GET (its range, its
    // length), to be answered with its head, and changes nothing that later requests get.
    if (client.head_only() && !entry.stream().whole) {
        return client.send_head(kept_file_head(head)) ? Ending::complete : Ending::client_gone;
    }
    // A client that was given them before resumes them, and gets them with their length
    // (aria2c resumes only so): once they are whole. Another follows them as they are made,
    // in chunks.
    const bool follows = entry.given(request.client) != MadeEntry::Given::stream;
    if (!client.head_only()) {
        entry.note_given(request.client, MadeEntry::Given::stream);
    }
    const bool validated = !request.if_range || *request.if_range == entry.stream_etag();
    const std::optional<std::string_view> range =
        validated ? request.range : std::optional<std::string_view>();
    if (!range && follows && !entry.stream().whole) {
        return follow_stream(client, entry, file, options, head);
    }
    const auto whole = wait_until_whole(client, entry, options);
    if (!whole && client.gone()) {
        return Ending::client_gone;
    }
    if (!whole) {
        client.refuse(502, "the relay failed");
        return Ending::failed;
    }
    head.size = whole->bytes;
    return send_kept(client, file, range ? range_asked(range, whole->bytes) : RangeAsked{}, head);
}

}  // namespace

Ending serve_made_address(ClientStream& client, const KeptContext& context,
                          const KeptRequest& request, std::string_view seal) {
    const std::shared_ptr<MadeEntry> entry = context.store.find(context.entry_key);
    const std::optional<MadeEntry::Made> made = entry ? entry->made() : std::nullopt;
    const UniqueFd file(made && made_seal(context.key, context.relay_path, *made) == seal
                            ? open(entry->made_path().c_str(), O_RDONLY | O_CLOEXEC)
                            : -1);
    if (!file.valid()) {
        client.refuse(410, "this file is no longer kept here: download it again from its row");
        return Ending::made_gone;
    }
    if (!client.head_only()) {
        entry->note_given(request.client, MadeEntry::Given::made);
    }
    return send_made(client, *made, context, request, file.get());
}

std::optional<Ending> serve_kept(ClientStream& client, const KeptContext& context,
                                 const KeptRequest& request, const RelayOptions& options) {
    const std::shared_ptr<MadeEntry> entry = context.store.find(context.entry_key);
    if (!entry) {
        return std::nullopt;
    }
    const KeptAnswer answer = kept_answer(*entry, request);
    const std::optional<MadeEntry::Made> made = entry->made();
    switch (answer) {
        case KeptAnswer::to_made: {
            if (!client.head_only()) {
                entry->note_given(request.client, MadeEntry::Given::made);
            }
            const std::string location = std::string(context.relay_path) + "/" +
                                         made_seal(context.key, context.relay_path, *made) + "/" +
                                         ascii_name(context.name);
            return client.send_head(redirect_head(location)) && client.end_body()
                       ? Ending::complete
                       : Ending::client_gone;
        }
        case KeptAnswer::made_afresh: {
            // Opened now: a file evicted from here on is still read whole.
            const UniqueFd file(open(entry->made_path().c_str(), O_RDONLY | O_CLOEXEC));
            if (!file.valid()) {
                return std::nullopt;
            }
            if (!client.head_only()) {
                entry->note_given(request.client, MadeEntry::Given::made);
            }
            return send_made(client, *made, context, KeptRequest{{}, {}, request.client},
                             file.get());
        }
        case KeptAnswer::stream:
            break;
    }
    const UniqueFd file(open(entry->stream_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    return serve_stream(client, *entry, context, request, options, file.get());
}

}  // namespace qinglan::service
