#include "utils/forwarders.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/host_name.hpp>

#include "utils/base/crash_hooks.hpp"
#include "utils/forward/forwarders_internal.hpp"
#include "utils/forward/syslog_format.hpp"
#include "utils/forward/transports.hpp"
#include "utils/log.hpp"
#include "utils/platform/datagram.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

// What an entry costs in the queue besides its text.
constexpr size_t entry_overhead = 64;
// Entries written to a stream within this time before a break are sent again.
constexpr uint64_t resend_window_ms = 3000;
// The resend list holds at least this much (or the queue's size, if larger).
constexpr size_t resend_min_bytes = 256 * 1024;
// How long the sender waits for more entries before it asks to be woken.
constexpr int linger_ms = 5;
// Stream frames sent with one write.
constexpr size_t chunk_bytes = 64 * 1024;
// The longest wait of one connect or send.
constexpr int32_t operation_timeout_ms = 5000;
// The crash report's buffer: header, frame and the report.
constexpr size_t crash_buffer_size = 65536;

struct QueuedEntry {
    LogLevel level;
    uint64_t time;
    long thread_id;
    std::string text;
    uint64_t written_ms = 0;  // when it went into a stream, for the resend window
    bool again = false;       // a copy sent again after a break
};

// Lists, so that entries change hands under the lock by splicing, with no allocation there.
using EntryList = std::list<QueuedEntry>;

size_t cost(const QueuedEntry& entry) { return entry.text.size() + entry_overhead; }

// What a spare node keeps; nodes whose text's storage is larger than spare_text_max are freed.
size_t spare_cost(const QueuedEntry& entry) { return entry.text.capacity() + entry_overhead; }
constexpr size_t spare_text_max = 4096 + entry_overhead;

uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

struct Forwarder::Impl {
    Impl(ForwarderOptions o, forward::ForwardClock c, int32_t poll)
        : options(std::move(o)),
          kind(forward::transport_kind(options.transport)),
          clock(std::move(c)),
          poll_ms(poll < 1 ? 1 : poll) {
        if (options.facility < 0 || options.facility > 23) {
            throw std::invalid_argument("forwarder: facility must be 0 to 23");
        }
        if (options.queue_bytes < 4096)
            throw std::invalid_argument("forwarder: queue below 4096 bytes");
        if (options.crash_reports != 0 && kind == forward::TransportKind::tls) {
            throw std::invalid_argument("forwarder: crash reports cannot go over TLS");
        }
        identity.app_name = options.app_name.empty() ? platform::program_name() : options.app_name;
        identity.pid = platform::current_process_id();
        identity.facility = options.facility;
        if (kind == forward::TransportKind::udp || is_stream(kind)) {
            boost::system::error_code ignored;
            identity.hostname = forward::header_field(
                options.hostname.empty() ? boost::asio::ip::host_name(ignored) : options.hostname,
                forward::hostname_limit);
            identity.app_name = forward::header_field(identity.app_name, forward::app_name_limit);
            identity.msgid = forward::header_field(options.msgid, forward::msgid_limit);
            identity.structured_data =
                options.structured_data.empty() ? "-" : options.structured_data;
        } else {
            // The local line's tag ends at a blank, a colon or a bracket for the daemon's parser.
            for (char& c : identity.app_name) {
                if (c == ' ' || c == ':' || c == '[' || static_cast<unsigned char>(c) < 32) c = '_';
            }
            identity.app_name.resize(
                forward::utf8_cut_length(identity.app_name.data(), identity.app_name.size(), 48));
        }
        forward::TransportSettings settings;
        settings.socket_path = options.socket_path;
        settings.host = options.host;
        settings.port = options.port;
        settings.ca_file = options.ca_file;
        settings.server_name = options.server_name;
        settings.cert_file = options.cert_file;
        settings.key_file = options.key_file;
        transport = forward::make_transport(kind, settings);
        if (options.crash_reports != 0) {
            crash_buffer.reset(new char[crash_buffer_size]);
            crash_offset.store(forward::local_offset_at(now_us()));
            detail::add_crash_report_sink(&Impl::crash_sink, this);
        }
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
        if (options.crash_reports != 0) detail::remove_crash_report_sink(&Impl::crash_sink, this);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            drain_deadline =
                clock() + static_cast<uint64_t>(options.drain_ms < 0 ? 0 : options.drain_ms);
        }
        wake.notify_all();
        thread.join();
        transport->close();
    }

    // The copy is made before the lock, into a spare node taken at the thread's previous call
    // where there is one (its text's storage used again), and dropped entries become spares or
    // are freed after it: under the lock, only links are moved.
    void push(const LogEntry& entry) {
        static thread_local EntryList next_node;
        EntryList node;
        node.splice(node.end(), next_node);
        if (node.empty()) node.emplace_back();
        QueuedEntry& copy = node.front();
        copy.level = entry.level;
        copy.time = entry.time;
        copy.thread_id = entry.thread_id;
        copy.text.assign(entry.text);
        copy.written_ms = 0;
        copy.again = false;
        const size_t size = cost(copy);
        EntryList dropped;
        bool wake_sender = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.splice(queue.end(), node);
            bytes += size;
            ++counts.queued;
            while (bytes > static_cast<size_t>(options.queue_bytes) && queue.size() > 1) {
                bytes -= cost(queue.front());
                const size_t kept = spare_cost(queue.front());
                if (kept <= spare_text_max && spare_bytes + kept <= spare_limit()) {
                    spare_bytes += kept;
                    spare.splice(spare.end(), queue, queue.begin());
                } else {
                    dropped.splice(dropped.end(), queue, queue.begin());
                }
                ++counts.dropped;
                ++dropped_since_note;
            }
            if (!spare.empty()) {
                spare_bytes -= spare_cost(spare.front());
                next_node.splice(next_node.end(), spare, spare.begin());
            }
            wake_sender = sender_idle;
            sender_idle = false;
        }
        if (wake_sender) wake.notify_one();
    }

    // What the spare nodes may hold together.
    size_t spare_limit() const { return static_cast<size_t>(options.queue_bytes); }

    // An entry the sender is done with: kept to become a spare at the next hand-over, or freed.
    void retire(EntryList& from, EntryList::iterator it) {
        const size_t kept = spare_cost(*it);
        if (kept > spare_text_max || done_bytes + spare_bytes_seen + kept > spare_limit()) {
            from.erase(it);
            return;
        }
        done_bytes += kept;
        done.splice(done.end(), from, it);
    }

    // Under the lock: the retired entries become spares (one splice).
    void hand_over_done() {
        spare.splice(spare.end(), done);
        spare_bytes += done_bytes;
        done_bytes = 0;
        spare_bytes_seen = spare_bytes;
    }

    // The UDP size cap, within what one datagram can carry.
    size_t datagram_cap() const {
        return static_cast<size_t>(std::min(std::max(options.max_datagram, 480), 65000));
    }

    std::string wire_of(const QueuedEntry& entry) const {
        const int severity = forward::severity_of(entry.level);
        switch (kind) {
        case forward::TransportKind::local_syslog:
            return forward::local_line(identity, severity, entry.time, entry.text);
        case forward::TransportKind::journal:
            return forward::journal_entry(identity, severity, entry.thread_id, -1, entry.text);
        case forward::TransportKind::udp: {
            std::string message =
                forward::rfc5424_message(identity, severity, entry.time, entry.text);
            const size_t cap = datagram_cap();
            message.resize(forward::utf8_cut_length(message.data(), message.size(), cap));
            return message;
        }
        case forward::TransportKind::tcp:
        case forward::TransportKind::tls:
            return forward::octet_frame(
                forward::rfc5424_message(identity, severity, entry.time, entry.text));
        }
        return {};
    }

    void warn_once(const std::string& what) {
        if (warned) return;
        warned = true;
        log_warning("forwarder to %s: %s; entries are queued and sent once it works",
                    transport->describe().c_str(), what.c_str());
    }

    // Keeps an entry written to a stream for the resend window, within the resend list's bound.
    void remember(EntryList& from, uint64_t written) {
        from.front().written_ms = written;
        recent_bytes += cost(from.front());
        recent.splice(recent.end(), from, from.begin());
        const size_t limit = std::max(static_cast<size_t>(options.queue_bytes), resend_min_bytes);
        while (!recent.empty() &&
               (recent.front().written_ms + resend_window_ms < written || recent_bytes > limit)) {
            recent_bytes -= cost(recent.front());
            retire(recent, recent.begin());
        }
    }

    // After a break: the entries written within the resend window go to the resend list, and
    // `unsent` back where it came from. The resend list is bounded like the queue; copies
    // dropped from it had been written once. Sorted out before the lock; under it, the fresh
    // entries go back to the queue's front in one splice.
    void requeue(EntryList& unsent) {
        EntryList fresh;
        EntryList again;
        size_t fresh_bytes = 0;
        for (auto it = unsent.begin(); it != unsent.end();) {
            const auto next = std::next(it);
            if (it->again) {
                again.splice(again.end(), unsent, it);
            } else {
                fresh_bytes += cost(*it);
                fresh.splice(fresh.end(), unsent, it);
            }
            it = next;
        }
        EntryList window;
        if (!recent.empty()) {
            const uint64_t last = recent.back().written_ms;
            auto first = recent.end();
            while (first != recent.begin() &&
                   std::prev(first)->written_ms + resend_window_ms >= last) {
                --first;
            }
            for (auto it = first; it != recent.end(); ++it) it->again = true;
            window.splice(window.end(), recent, first, recent.end());
        }
        while (!recent.empty()) retire(recent, recent.begin());
        recent_bytes = 0;
        resend.splice(resend.begin(), again);
        resend.splice(resend.begin(), window);
        size_t resend_bytes = 0;
        for (const QueuedEntry& entry : resend) resend_bytes += cost(entry);
        const size_t limit = std::max(static_cast<size_t>(options.queue_bytes), resend_min_bytes);
        uint64_t trimmed = 0;
        while (resend_bytes > limit && !resend.empty()) {
            resend_bytes -= cost(resend.front());
            retire(resend, resend.begin());
            ++trimmed;
        }
        std::lock_guard<std::mutex> lock(mutex);
        hand_over_done();
        queue.splice(queue.begin(), fresh);
        bytes += fresh_bytes;
        counts.resend_dropped += trimmed;
    }

    void run() {
        detail::prepare_thread_for_crashes();
        std::unique_lock<std::mutex> lock(mutex);
        forward::Backoff backoff;
        uint64_t retry_at = 0;
        bool linked = false;
        bool lingered = false;
        for (;;) {
            const uint64_t now = clock();
            if (stopping && ((queue.empty() && resend.empty()) || now >= drain_deadline)) break;
            const int32_t limit =
                stopping ? static_cast<int32_t>(drain_deadline - now) : operation_timeout_ms;
            if (!linked) {
                if (now < retry_at) {
                    const uint64_t until =
                        stopping && drain_deadline < retry_at ? drain_deadline : retry_at;
                    wake.wait_for(
                        lock, std::chrono::milliseconds(std::min<uint64_t>(until - now, poll_ms)));
                    continue;
                }
                lock.unlock();
                std::string error;
                linked = transport->open(limit, error);
                if (linked && options.crash_reports != 0) {
                    crash_socket.store(transport->crash_socket(true));
                    crash_offset.store(forward::local_offset_at(now_us()));
                }
                if (!linked) {
                    warn_once(error);
                    retry_at = clock() + backoff.next();
                }
                lock.lock();
                if (linked) {
                    ++counts.connects;
                    warned = false;
                    backoff.reset();
                } else {
                    ++counts.failures;
                }
                continue;
            }
            if (queue.empty() && resend.empty()) {
                in_flight = false;
                flushed.notify_all();
                // Lingers a moment before it asks to be woken, so that a steady stream of
                // entries costs the logging threads no wake-up each.
                if (!lingered && !stopping) {
                    lingered = true;
                    wake.wait_for(lock, std::chrono::milliseconds(linger_ms));
                    continue;
                }
                lingered = false;
                sender_idle = true;
                wake.wait_for(lock, std::chrono::milliseconds(stopping ? poll_ms : 1000));
                sender_idle = false;
                continue;
            }
            lingered = false;
            // The note, then the copies to send again, then the whole queue at once: under the
            // lock only the list's head changes hands.
            const uint64_t note_count = dropped_since_note;
            dropped_since_note = 0;
            EntryList batch;
            batch.swap(queue);
            bytes = 0;
            in_flight = true;
            lock.unlock();
            batch.splice(batch.begin(), resend);
            if (note_count > 0) {
                batch.push_front(
                    QueuedEntry{log_level_warning, now_us(), platform::current_thread_id(),
                                std::to_string(note_count) +
                                    " log entries were dropped while the queue was full"});
            }
            bool broken = is_stream(kind) && transport->peer_closed();
            std::string error = "the collector closed the connection";
            size_t sent_now = 0;
            size_t resent_now = 0;
            std::string chunk;
            while (!broken && !batch.empty()) {
                // Stream frames go out together, up to a chunk's size; datagrams one by one.
                size_t taken = 0;
                chunk.clear();
                auto next = batch.begin();
                do {
                    chunk += wire_of(*next);
                    ++next;
                    ++taken;
                } while (is_stream(kind) && next != batch.end() && chunk.size() < chunk_bytes);
                if (!transport->send(chunk, limit, error)) {
                    broken = true;
                    break;
                }
                const uint64_t written = clock();
                for (size_t n = 0; n < taken; ++n) {
                    ++sent_now;
                    if (batch.front().again) ++resent_now;
                    if (is_stream(kind)) {
                        remember(batch, written);
                    } else {
                        retire(batch, batch.begin());
                    }
                }
            }
            if (broken) {
                transport->close();
                linked = false;
                warn_once(error);
                requeue(batch);
                // A closed connection is opened again at once; a failing one after the backoff.
                retry_at = 0;
            }
            lock.lock();
            hand_over_done();
            counts.sent += sent_now;
            counts.resent += resent_now;
            if (broken) ++counts.failures;
        }
        in_flight = false;
        flushed.notify_all();
    }

    // Sends a crash report from the crash handler: formats into the buffer reserved at
    // construction and writes on the socket opened in advance. Async-signal-safe.
    static void crash_sink(void* context, const char* text, size_t length) {
        auto* self = static_cast<Impl*>(context);
        if (self->crash_busy.test_and_set()) return;
        const platform::SocketHandle socket = self->crash_socket.load();
        if (socket != platform::no_socket) self->send_crash(socket, text, length);
        self->crash_busy.clear();
    }

    void send_crash(platform::SocketHandle socket, const char* text, size_t length) {
        const uint64_t time = platform::signal_safe_time_us();
        const forward::CivilTime civil = forward::civil_time(time, crash_offset.load());
        char* const buffer = crash_buffer.get();
        switch (kind) {
        case forward::TransportKind::local_syslog: {
            forward::TextBuffer out{buffer, crash_buffer_size};
            forward::write_local_line(out, identity, 2, civil, text, length);
            platform::send_datagram(socket, buffer, out.size);
            break;
        }
        case forward::TransportKind::journal: {
            forward::TextBuffer out{buffer, crash_buffer_size};
            forward::write_journal(out, identity, 2, platform::current_thread_id(),
                                   forward::crash_number_in(text, length), text, length);
            if (platform::send_datagram(socket, buffer, out.size) != 0) {
                platform::send_sealed_memory(socket, buffer, out.size);
            }
            break;
        }
        case forward::TransportKind::udp: {
            const size_t cap = datagram_cap();
            forward::TextBuffer out{buffer, cap < crash_buffer_size ? cap : crash_buffer_size};
            forward::write_rfc5424(out, identity, 2, civil, text, length);
            platform::send_datagram(socket, buffer, out.size);
            break;
        }
        case forward::TransportKind::tcp: {
            // The message goes after room for the frame's length, which is written before it.
            constexpr size_t room = 16;
            forward::TextBuffer out{buffer + room, crash_buffer_size - room};
            forward::write_rfc5424(out, identity, 2, civil, text, length);
            char digits[16];
            forward::TextBuffer number{digits, sizeof digits};
            number.append_number(out.size);
            number.append(' ');
            char* const start = buffer + room - number.size;
            for (size_t i = 0; i < number.size; ++i) start[i] = digits[i];
            platform::send_all(socket, start, number.size + out.size);
            break;
        }
        case forward::TransportKind::tls: break;
        }
    }

    const ForwarderOptions options;
    const forward::TransportKind kind;
    const forward::ForwardClock clock;
    const int32_t poll_ms;
    forward::SenderIdentity identity;
    std::unique_ptr<forward::Transport> transport;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable flushed;
    EntryList queue;
    EntryList spare;  // nodes for the logging threads to fill again
    size_t spare_bytes = 0;
    size_t bytes = 0;
    uint64_t dropped_since_note = 0;
    bool sender_idle = false;
    bool in_flight = false;
    bool stopping = false;
    uint64_t drain_deadline = 0;
    Counts counts;

    // Sender thread only. Entries it holds, in the resend list or in a batch, keep in_flight
    // set.
    EntryList resend;  // copies to send again after a break, before the queue
    EntryList recent;
    EntryList done;  // retired, to become spares
    size_t done_bytes = 0;
    size_t spare_bytes_seen = 0;
    size_t recent_bytes = 0;
    bool warned = false;

    std::unique_ptr<char[]> crash_buffer;
    std::atomic<platform::SocketHandle> crash_socket{platform::no_socket};
    std::atomic<long> crash_offset{0};
    std::atomic_flag crash_busy = ATOMIC_FLAG_INIT;

    std::thread thread;
};

Forwarder::Forwarder(ForwarderOptions options)
    : impl_(std::make_unique<Impl>(std::move(options), steady_ms, 100)) {}

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Forwarder::~Forwarder() = default;

void Forwarder::on_entry(const LogEntry& entry) {
    if (entry.text.empty()) return;
    impl_->push(entry);
}

bool Forwarder::flush(int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (impl_->sender_idle) {
        impl_->sender_idle = false;
        impl_->wake.notify_one();
    }
    return impl_->flushed.wait_until(lock, deadline,
                                     [&] { return impl_->queue.empty() && !impl_->in_flight; });
}

Forwarder::Counts Forwarder::counts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counts;
}

void add_forwarder_parameters(ParameterSet& set, ForwarderOptions& options,
                              const std::string& prefix) {
    set.strings.emplace(prefix + "transport", options.transport);
    set.strings.emplace(prefix + "socket_path", options.socket_path);
    set.strings.emplace(prefix + "host", options.host);
    set.integers.emplace(prefix + "port", options.port);
    set.strings.emplace(prefix + "app_name", options.app_name);
    set.strings.emplace(prefix + "hostname", options.hostname);
    set.strings.emplace(prefix + "msgid", options.msgid);
    set.strings.emplace(prefix + "structured_data", options.structured_data);
    set.integers.emplace(prefix + "facility", options.facility);
    set.integers.emplace(prefix + "queue_bytes", options.queue_bytes);
    set.integers.emplace(prefix + "max_datagram", options.max_datagram);
    set.integers.emplace(prefix + "drain_ms", options.drain_ms);
    set.integers.emplace(prefix + "crash_reports", options.crash_reports);
    set.strings.emplace(prefix + "ca_file", options.ca_file);
    set.strings.emplace(prefix + "server_name", options.server_name);
    set.strings.emplace(prefix + "cert_file", options.cert_file);
    set.strings.emplace(prefix + "key_file", options.key_file);
}

namespace forward {

std::shared_ptr<Forwarder> make_forwarder_with_clock(ForwarderOptions options, ForwardClock clock,
                                                     int32_t poll_ms) {
    return std::make_shared<Forwarder>(
        std::make_unique<Forwarder::Impl>(std::move(options), std::move(clock), poll_ms));
}

}  // namespace forward

}  // namespace utils
