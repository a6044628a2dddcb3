#pragma once

// The release counter floor per channel: the highest counter of a verified signed release this machine
// accepted. The durable copy is a credential ("v2:<install key>:<counter>"); a 48-byte mirror file beside it in
// the data folder carries the counter under an HMAC keyed with the install key, so a mirror is trusted only
// together with its credential. Recording runs under a process-wide lock and an exclusive lock file tried once.
// Blocking: run on the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/release_trust/update_origin.h>

namespace hostwarden::release_trust {

/// The credential service label: product, updater, record version (34 characters).
inline constexpr std::string_view counter_credential_service = "Hostwarden.Updater.ReleaseFloor.v2";

enum class FloorState { Unconfirmed, Confirmed, Empty, Failed };

struct ReleaseFloor {
    FloorState state { FloorState::Empty };
    std::uint64_t counter { 0 };
};

enum class RecordOutcome { Replayed, Unavailable, Accepted };

using InstallKey = std::array<std::uint8_t, 32>;

struct CounterCredential {
    InstallKey key {};
    std::uint64_t counter { 0 };
};

enum class CredentialLookup { Found, NotFound, Failed };

struct CounterCredentialRead {
    CredentialLookup lookup { CredentialLookup::Failed };
    CounterCredential credential;
};

/// <data folder>/update-counter-<channel>, or nothing without a data folder.
std::optional<std::filesystem::path> counter_mirror_path(std::optional<std::filesystem::path> const& data_root, Channel);

/// "update-counter-v2-" and the SHA-256 hex of the mirror path.
std::string counter_credential_user(std::filesystem::path const& mirror);

CounterCredentialRead read_counter_credential(CredentialStore const& store, std::filesystem::path const& mirror);
ReleaseFloor read_release_floor(CredentialStore const& store, std::filesystem::path const& mirror);

/// Compares the verified counter with the floor and raises the floor to it; a refusal writes nothing.
RecordOutcome record_release_counter(CredentialStore const& store, std::filesystem::path const& mirror, std::uint64_t counter);

/// The 48-byte mirror record: "HWUPD2", two zero bytes, the counter big-endian, HMAC-SHA-256 of bytes 0-15.
std::string mirror_record(InstallKey const& key, std::uint64_t counter);

} // namespace hostwarden::release_trust
