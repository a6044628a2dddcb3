/*
 * Builds an administrator password by drawing batches of 32 random bytes and turning the accepted
 * ones into characters of a fixed alphabet until the set length is reached. The byte source is a
 * parameter, and the ordinary path passes the kernel's generator.
 */
#include <ward/instance/manager/admin_password.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace ward::instance {

namespace {

constexpr std::uint8_t first_discarded_byte = 248;

void fill_from_kernel(std::array<std::uint8_t, 32>& batch)
{
    std::size_t filled = 0;
    while (filled < batch.size()) {
        auto const got = ::getrandom(batch.data() + filled, batch.size() - filled, 0);
        if (got > 0) {
            // A short read counts; the next call asks for the rest.
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // NB: getrandom without flags only fails on a kernel older than 3.17 or a broken seccomp filter; a
        // password of lesser randomness is not an answer.
        std::fputs("hostwarden: the kernel's random generator (getrandom) is unavailable\n", stderr);
        std::abort();
    }
}

} // namespace

std::string admin_password_from(RandomBatch const& fill)
{
    std::string password;
    password.reserve(admin_password_length);
    std::array<std::uint8_t, 32> batch {};
    while (password.size() < admin_password_length) {
        fill(batch);
        for (auto const byte : batch) {
            // Dropped rather than folded in by the modulo: the characters stay equally likely
            // while 248 is a multiple of the alphabet's size, so the two change together.
            if (byte >= first_discarded_byte)
                continue;
            password += admin_password_alphabet[byte % admin_password_alphabet.size()];
            if (password.size() == admin_password_length)
                break;
        }
    }
    return password;
}

std::string generate_admin_password() { return admin_password_from(fill_from_kernel); }

} // namespace ward::instance
