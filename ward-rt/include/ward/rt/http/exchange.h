#pragma once

// The one HTTP client of the program (REST, webhooks, the SteamCMD download): libcurl, one easy handle per
// exchange, run on the calling thread. Redirects are never followed; the schemes, the proxy, the trust store and
// any connect-to mappings are the request's own; the budget covers the whole exchange; bodies are read up to a
// cap; a cancel flag is checked while the transfer runs. perform_async.h moves an exchange to the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <ward/rt/error.h>
#include <ward/rt/http/capped_body.h>

namespace ward::rt::http {

enum class Method { Get, Post };

/// The schemes a request may use. `HttpsOrLoopbackHttp`: https anywhere, plain http only to this machine
/// (localhost, 127.0.0.0/8, ::1), checked before anything is sent.
enum class Schemes { Http, Https, HttpsOrLoopbackHttp };

/// `Never` ignores the proxy variables of the environment too.
enum class Proxy { FromEnvironment, Never };

/// Which answers' bodies are read. The others end the transfer at the end of the head.
enum class ReadBody { Always, UnlessSuccess, OnlySuccess };

/// A body over the cap: keep its first `cap` bytes, or refuse it, which also stops at the head when the answer
/// declares a length over the cap.
enum class Oversize { KeepFirstPart, Refuse };

/// Takes each chunk of a streamed body in order; false ends the transfer (the sink could not keep it).
using BodySink = std::function<bool(std::span<std::byte const>)>;

/// The connection a request is about to be sent on (new or reused), as the vetter sees it.
struct Connection {
    std::string peer_address;
    std::uint16_t peer_port { 0 };
    std::string local_address;
    std::uint16_t local_port { 0 };
};

/// Judges a connection before any byte of the request goes out on it; a text refuses it (the text says why, as a
/// sentence). Runs on the transfer's own thread, which may block.
using ConnectionVetter = std::function<std::optional<std::string>(Connection const&)>;

/// How an exchange may travel. `connect_to` entries are curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
struct Route {
    Schemes schemes { Schemes::Https };
    Proxy proxy { Proxy::FromEnvironment };
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;
};

/// One request. Header lines are "Name: value"; a body without a Content-Type is sent as is.
struct Request {
    Method method { Method::Get };
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    Route route;
    /// The budget of the whole exchange, and (when set) of the connection alone.
    std::chrono::milliseconds timeout { 60000 };
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::size_t body_cap { 0 };
    ReadBody read_body { ReadBody::Always };
    Oversize oversize { Oversize::KeepFirstPart };
    /// When set, the wanted body goes here instead of into memory. The cap is checked before each write: a chunk
    /// that would take the body over it is not written, and the body counts as cut (a streamed body is never
    /// kept in part, whatever `oversize` says). A declared length over the cap is refused at the head.
    BodySink sink;
    /// Told the declared length (or none) once the final head of a body that will be read has arrived, before
    /// the first body byte: a streamed download can size its progress from it.
    std::function<void(std::optional<std::uint64_t>)> on_head;
    /// When set, asked once the connection is established and before the request is written: a refusal ends the
    /// exchange with nothing sent, as an Other failure marked `vetoed` whose text is the vetter's.
    ConnectionVetter vet_connection;
};

/// Why an exchange did not complete, in the order a cause is looked for: a time-out, then a connection that was
/// never established, then anything else (a cancelled transfer among them).
enum class FailureKind { Timeout, Connect, Other };

struct Failure {
    FailureKind kind { FailureKind::Other };
    /// curl's description, with its detail in parentheses when that adds something; the request URL removed.
    std::string text;
    /// curl's detail alone, or its description when it has none; the request URL removed.
    std::string reason;
    /// The cancel flag ended the transfer.
    bool cancelled { false };
    /// The connection broke while an answer was being received (a short or failed read).
    bool receiving { false };
    /// The request's vetter refused the connection: not a byte of the request was sent.
    bool vetoed { false };
};

/// The answer: status, the headers callers need, the kept body, or the failure met while reading the body.
struct Response {
    std::uint16_t status { 0 };
    /// The first Retry-After value of the final head, blanks around it removed.
    std::optional<std::string> retry_after;
    /// The Content-Length the final head declared.
    std::optional<std::uint64_t> declared_length;
    /// The first Location value of the final head, blanks around it removed; relative as the server sent it.
    std::optional<std::string> location;
    /// The kept body; with a sink, empty, and cut when the body did not fit under the cap.
    CappedBody body;
    /// With a sink: the bytes it took, and whether it refused a chunk.
    std::uint64_t streamed_bytes { 0 };
    bool sink_refused { false };
    std::optional<Failure> body_failure;
};

using Outcome = std::expected<Response, Failure>;

/// Whether libcurl's global initialisation (done once, on the main thread at start-up) succeeded.
ErrorOr<void> libcurl_ready();

/// Runs one exchange on this thread. `cancel`, when set, aborts the transfer within one 20 ms wait, idle or not.
Outcome perform(Request const& request, std::atomic<bool> const* cancel = nullptr);

} // namespace ward::rt::http
