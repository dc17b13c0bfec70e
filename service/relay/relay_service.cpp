#include "service/relay/relay_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "service/loop_coroutines.h"
#include "service/relay/client_stream.h"
#include "service/relay/pass_through.h"
#include "service/relay/relay_admission.h"
#include "service/relay/store_answers.h"

namespace qinglan::service {

namespace {

using Clock = RelayClock;

// Connections of one download at once: a download manager's pieces, of a proxied file as of a
// made one (whose connections share one making, and then read the kept files).
constexpr std::size_t kConnectionsPerDownload = 16;

// One relay of `ticket`: passed through, or made (a HEAD of a made file is answered without
// making it), once more without the AAC filter when the filter refused the sound.
Ending relay_once(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                  std::optional<std::string_view> range, const RelayOptions& options,
                  FetchProxy& fetch_proxy, const Making& making) {
    switch (ticket.kind) {
        case RelayKind::proxy:
            // A HEAD asks the site too: the length comes from there.
            return pass_through(ticket, name, client, range, options);
        case RelayKind::remux:
        case RelayKind::merge:
            break;
    }
    if (client.head_only()) {
        return head_of_made_file(name, client, making.store_keeps);
    }
    const Ending ending = media_relay(ticket, name, client, options, fetch_proxy, true, making);
    return ending == Ending::no_aac_filter
               ? media_relay(ticket, name, client, options, fetch_proxy, false, making)
               : ending;
}

// The relay of `source`, and once more with what `sources` finds again when the site refused
// its address; `source` is left as the one relayed last.
// `row` is what the address's label says of the file (row_of_label), for its saved name.
Ending relay_from(RelaySource& source, const RelayTicket& ticket, std::string_view row,
                  const RelaySources& sources, ClientStream& client,
                  const std::optional<std::string>& range, const RelayOptions& options,
                  FetchProxy& fetch_proxy, const Making& making, std::string& why) {
    Ending ending = Ending::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DownloadName name{source.title, source.video_id, row, source.ext};
        ending = relay_once(source, name, client,
                            range ? std::optional<std::string_view>(*range) : std::nullopt, options,
                            fetch_proxy, making);
        if (ending != Ending::site_expired || attempt > 0) {
            break;
        }
        RelayLookup fresh = sources(ticket, &source);
        if (!fresh.source) {
            why = fresh.why;
            return fresh.gone   ? Ending::format_gone
                   : fresh.busy ? Ending::busy
                                : Ending::site_expired;
        }
        source = std::move(*fresh.source);
    }
    return ending;
}

// The store's key of what a ticket's relay makes: the same media whatever address names it.
std::string made_key_of(const RelayTicket& ticket) {
    return MadeFiles::key_for_row(ticket.page, ticket.part, ticket.format);
}

MadeFilesOptions made_files_options(const RelayOptions& options) {
    MadeFilesOptions made = options.made_files;
    made.ffmpeg = options.ffmpeg;
    made.confinement = options.confinement;
    return made;
}

}  // namespace

struct RelayService::Job {
    RelayTicket ticket;
    std::string path;  // the relay address, which its download is counted by
    // At a made file's own address ("<relay address>/<seal>/<name>"): its seal.
    std::optional<std::string> made_seal;
    std::string label;
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    bool head_only;
    std::string client;
    std::uint64_t place_in_download;
    int socket;
    RelayClock::time_point started;
};

RelayService::RelayService(RelayOptions options, const RelayKey& key, RelaySources sources,
                           boost::asio::io_context* loop)
    : options_(std::move(options)),
      key_(key),
      sources_(std::move(sources)),
      downloads_({options_.relays, options_.relays_per_client, options_.download_window}),
      fetch_proxy_(options_.refuse_private, options_.relays * 8, options_.manifest_bytes,
                   options_.cookies, options_.site_proxies, loop),
      made_files_(made_files_options(options_)),
      loop_(loop) {}

RelayService::~RelayService() {
    stop();
    if (loop_ != nullptr) {
        // Nothing else runs the loop any more: the relays' coroutines are run to their end here.
        run_loop_until(*loop_, [this] { return unfinished() == 0; });
        return;
    }
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return running_ == 0; });
}

void RelayService::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        makings_.stopping = true;
        for (const auto& [socket, unused] : sockets_) {
            shutdown(socket, SHUT_RDWR);
        }
    }
    fetch_proxy_.stop();
}

std::size_t RelayService::unfinished() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t RelayService::running() const {
    // A making whose client left has left its download too.
    return downloads_.downloads();
}

std::optional<Answer> RelayService::take(const RelayRequest& request,
                                         const std::function<int()>& hand_over) {
    const std::optional<RelayAddress> address = relay_address_of(request.path);
    if (!address) {
        return refused_relay(404, "relay-unknown", "no such relay");
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The label is signed with the ticket: one that was changed makes the address forged.
    auto opened = open_ticket(address->sealed, address->label, key_, now);
    if (const auto* problem = std::get_if<TicketProblem>(&opened)) {
        return ticket_refusal(*problem);
    }
    const std::string_view relay_path = address->relay_path;
    const AdmissionVerdict admitted =
        downloads_.admit(request.client, relay_path, kConnectionsPerDownload, request.may_start);
    if (std::optional<Answer> refused = refusal_of(admitted)) {
        return refused;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            downloads_.leave(request.client, relay_path);
            return refusal_of({Admission::busy, std::chrono::seconds(1)});
        }
        ++running_;
    }
    const int socket = hand_over();
    {
        std::lock_guard lock(mutex_);
        sockets_[socket] = true;
    }
    // A Range that does not parse is ignored, here once for every kind of relay: the request
    // is one for the whole file, and no site is passed a range the service would not serve.
    const bool well_formed_range = request.range && parse_byte_range(*request.range);
    downloads_.attach(request.client, relay_path, socket);
    Job job{std::move(std::get<RelayTicket>(opened)),
            std::string(relay_path),
            address->made_seal ? std::optional<std::string>(*address->made_seal) : std::nullopt,
            std::string(address->label),
            well_formed_range ? std::optional<std::string>(*request.range) : std::nullopt,
            request.if_range ? std::optional<std::string>(*request.if_range) : std::nullopt,
            request.head_only,
            request.client,
            admitted.place,
            socket,
            Clock::now()};
    run_apart(loop_, [this, job = std::make_shared<Job>(std::move(job))] { run(std::move(*job)); });
    return std::nullopt;
}

Ending RelayService::serve_or_make(const Job& job, RelaySource& source, MadeStream& keep,
                                   ClientStream& client,
                                   const std::function<void()>& leave_download, std::string& why) {
    const std::string key = made_key_of(job.ticket);
    const DownloadName name{source.title, source.video_id, row_of_label(job.label), source.ext};
    const KeptRequest kept_request{job.range, job.if_range, job.client};
    const KeptContext context{made_files_, key_, job.path, key, name};
    if (job.made_seal) {
        return serve_made_address(client, context, kept_request, *job.made_seal);
    }
    if (source.kind != RelayKind::proxy && made_files_.keeping()) {
        if (const auto served = serve_kept(client, context, kept_request, options_)) {
            return *served;
        }
        if (!job.head_only) {
            keep.start(made_files_, key);
            if (keep.kept()) {
                keep.entry()->note_given(job.client, MadeEntry::Given::stream);
            } else if (const auto served = serve_kept(client, context, kept_request, options_)) {
                return *served;  // another relay started it meanwhile: one making for all
            }
        }
    }
    return relay_from(source, job.ticket, row_of_label(job.label), sources_, client, job.range,
                      options_, fetch_proxy_,
                      Making{keep, job.started, makings_, made_files_.keeping(), leave_download},
                      why);
}

void RelayService::run(Job job) {
    // The relay's slot is given back once every other part of it has ended: made first, this is
    // destroyed last. A service that stops waits for its relays' slots and then destroys the
    // store and the fetcher, which a part that ends (a making's stream) still uses.
    struct SlotGiver {
        RelayService& service;
        const Job& job;
        ~SlotGiver() { service.finish(job.socket); }
    } const slot{*this, job};
    ClientStream client(job.socket, options_, job.started, job.head_only);
    DownloadConnection connection(downloads_, job.client, job.path, job.place_in_download,
                                  job.socket);
    const std::function<void()> leave_download = [&connection] { connection.leave(); };
    client.before_last_bytes(leave_download);
    Ending ending = Ending::failed;
    std::string why;
    std::optional<RelayKind> kind;
    bool page_proxy_failed = false;  // the ticket's page could not be resolved: its proxy failed
    // A fault here (memory that cannot be had, say) ends this relay alone: its client sees its
    // download fail, and its slot and socket are given back below.
    MadeStream keep;
    try {
        RelayLookup found = sources_(job.ticket, nullptr);
        if (found.source) {
            kind = found.source->kind;
            ending = serve_or_make(job, *found.source, keep, client, leave_download, why);
        } else {
            ending = found.gone   ? Ending::format_gone
                     : found.busy ? Ending::busy
                                  : Ending::unresolved;
            page_proxy_failed = found.proxy_failed;
            why = found.why;
        }
    } catch (const std::exception&) {
        ending = Ending::failed;
    }
    ending = tell_client_why(client, ending, why, page_proxy_failed);
    // The answer is out (or its client gone): the connection leaves its download now, not once
    // its client has closed it, so that a client's next connection finds its slot free.
    connection.leave();
    // Measured before the wait for the client's close: a reset empties the queue.
    std::int64_t bytes_out = client.acknowledged();
    if (ending == Ending::complete && !job.head_only) {
        if (client.delivered()) {
            bytes_out = client.sent();
        } else {
            ending = Ending::client_gone;
        }
    }
    // A download manager cancels a piece by closing its connection, a ranged one or its first
    // GET, once other connections of the download have the rest (they may have ended first).
    if (ending == Ending::client_gone && (job.range || connection.shared())) {
        ending = Ending::piece_cancelled;
    }
    record_relay({job.head_only, job.label, kind, ending, bytes_out,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - job.started),
                  why});
    if (keep.to_rewrite()) {
        // The client has its whole file: its connection ends before the made file is made.
        shutdown(job.socket, SHUT_RDWR);
        try {
            keep.make_faststart(options_.longest);
        } catch (const std::exception&) {
            // the stream stays served as it is
        }
    }
}

std::optional<std::uint64_t> RelayService::made_size(const std::string& key) {
    const std::shared_ptr<MadeEntry> entry = made_files_.find(key);
    const std::optional<MadeEntry::Made> made = entry ? entry->made() : std::nullopt;
    return made ? std::optional<std::uint64_t>(made->size) : std::nullopt;
}

void RelayService::finish(int socket) {
    std::lock_guard lock(mutex_);
    // Out of the registry before it is closed, so that a stop never shuts down a socket that
    // has gone to someone else under the same number.
    sockets_.erase(socket);
    close(socket);
    --running_;
    ended_.notify_all();
}

}  // namespace qinglan::service
