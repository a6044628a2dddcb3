#include <ward/core/hash/sha256.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <utility>

namespace ward::core {

namespace {

CoreError openssl_failure(std::string_view what)
{
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no further detail";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return CoreError::io(fmt::format("could not {} a SHA-256 digest (OpenSSL: {})", what, text), 0);
}

// NB: fetched once: EVP_sha256() would make every init look the algorithm up in the provider store again, which
// costs more than hashing a small member.
// NB: without OpenSSL's exit-time clean-up: it runs before the blocking pool's threads end, and each of them that
// hashed would then take its OpenSSL thread state (the error queue) with it unfreed. The process ends anyway.
EVP_MD const* sha256_algorithm()
{
    static EVP_MD* const algorithm = [] {
        (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }();
    return algorithm;
}

} // namespace

CoreErrorOr<Sha256> Sha256::create()
{
    EVP_MD const* algorithm = sha256_algorithm();
    if (!algorithm)
        return fail(openssl_failure("start"));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return fail(openssl_failure("start"));
    Sha256 digest { context };
    if (EVP_DigestInit_ex(context, algorithm, nullptr) != 1)
        return fail(openssl_failure("start"));
    return digest;
}

Sha256::Sha256(Sha256&& other) noexcept : m_context(std::exchange(other.m_context, nullptr)) { }

Sha256& Sha256::operator=(Sha256&& other) noexcept
{
    if (this != &other) {
        EVP_MD_CTX_free(m_context);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_context); }

CoreErrorOr<void> Sha256::update(std::span<unsigned char const> bytes)
{
    if (bytes.empty())
        return {};
    if (EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) != 1)
        return fail(openssl_failure("extend"));
    return {};
}

CoreErrorOr<void> Sha256::update(std::string_view bytes)
{
    return update(std::span<unsigned char const>(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()));
}

CoreErrorOr<Sha256::Digest> Sha256::finish()
{
    Digest digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest.data(), &length) != 1 || length != digest.size())
        return fail(openssl_failure("finish"));
    return digest;
}

CoreErrorOr<std::string> Sha256::finish_hex()
{
    auto digest = finish();
    if (!digest)
        return fail(std::move(digest).error());
    return lower_hex(*digest);
}

std::string lower_hex(Sha256::Digest const& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

CoreErrorOr<std::string> sha256_hex_of(std::span<unsigned char const> bytes)
{
    auto digest = Sha256::create();
    if (!digest)
        return fail(std::move(digest).error());
    if (auto added = digest->update(bytes); !added)
        return fail(std::move(added).error());
    return digest->finish_hex();
}

} // namespace ward::core
