#pragma once

// Whether the listener on a server's REST port belongs to that server. The REST client asks it before a request
// with the admin password goes out on a new connection; process control answers it from the server's tree.

#include <cstdint>
#include <memory>
#include <string>

namespace ward::core {

struct RestListenerVerdict {
    enum class Kind {
        Proven,     // The server's own process tree holds the listener.
        Foreign,    // Another process holds it.
        Unprovable, // No live server tree to judge against, or the tables could not be read well enough.
    };
    Kind kind { Kind::Unprovable };
    /// Foreign and Unprovable: the operator's sentence, naming the other process when it is known.
    std::string text;
};

/// Shared by every REST client of one instance. `prove` blocks (it reads /proc): call it on the blocking pool.
class RestListenerProof {
public:
    virtual ~RestListenerProof() = default;
    virtual RestListenerVerdict prove(std::uint16_t port) = 0;
};

using RestListenerProofHandle = std::shared_ptr<RestListenerProof>;

} // namespace ward::core
