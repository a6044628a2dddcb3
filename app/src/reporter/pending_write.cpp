#include "pending_write.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hostwarden::reporter {

namespace {

struct Listed {
    std::int64_t written_ns;
    char name[256];
};

// One record of getdents64, laid out as the kernel writes it.
struct KernelDirent {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool listed_before(Listed const& a, Listed const& b)
{
    if (a.written_ns != b.written_ns)
        return a.written_ns < b.written_ns;
    return std::strcmp(a.name, b.name) < 0;
}

bool is_pending_json(char const* name)
{
    auto const length = std::strlen(name);
    return length >= 8 && std::strncmp(name, "pending-", 8) == 0 && length >= 5 && std::strcmp(name + length - 5, ".json") == 0;
}

bool random_uuid_text(char (&out)[36])
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        auto const n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>(0x40 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));
    constexpr char hex[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[at++] = '-';
        out[at++] = hex[bytes[i] >> 4];
        out[at++] = hex[bytes[i] & 0xF];
    }
    return true;
}

} // namespace

std::int64_t unix_seconds_now()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

void prune_pending_at(int folder_fd, std::size_t keep)
{
    static constexpr std::size_t most = 64;
    // NB: static, not on the stack: a signal may run on a small alternate stack. The one caller, the signal path,
    // is serialised by the fatal-crash flag.
    static Listed listed[most];
    alignas(8) static char buffer[8192];
    std::size_t count = 0;
    if (::lseek(folder_fd, 0, SEEK_SET) != 0)
        return;
    for (;;) {
        auto const read = ::syscall(SYS_getdents64, folder_fd, buffer, sizeof buffer);
        if (read <= 0)
            break;
        for (long at = 0; at < read;) {
            auto const* entry = reinterpret_cast<KernelDirent const*>(buffer + at);
            at += entry->length;
            if (count == most || !is_pending_json(entry->name) || std::strlen(entry->name) >= sizeof listed[0].name)
                continue;
            struct stat info {};
            if (::fstatat(folder_fd, entry->name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
                continue;
            auto& slot = listed[count++];
            slot.written_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
            std::strcpy(slot.name, entry->name);
        }
    }
    if (count <= keep)
        return;
    // Insertion sort: at most 64 entries, and no allocation.
    for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = i; j > 0 && listed_before(listed[j], listed[j - 1]); --j) {
            Listed swap = listed[j];
            listed[j] = listed[j - 1];
            listed[j - 1] = swap;
        }
    for (std::size_t i = 0; i < count - keep; ++i)
        ::unlinkat(folder_fd, listed[i].name, 0);
}

bool write_pending_at(int folder_fd, std::string_view bytes)
{
    char id[36];
    if (!random_uuid_text(id))
        return false;
    char part[4 + 36 + 5 + 1] = "tmp-";
    std::memcpy(part + 4, id, 36);
    std::memcpy(part + 40, ".part", 6);
    char pending[8 + 36 + 5 + 1] = "pending-";
    std::memcpy(pending + 8, id, 36);
    std::memcpy(pending + 44, ".json", 6);

    int const fd = ::openat(folder_fd, part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = true;
    for (std::size_t at = 0; at < bytes.size();) {
        auto const n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            written = false;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (written && ::renameat(folder_fd, part, folder_fd, pending) == 0)
        return true;
    ::unlinkat(folder_fd, part, 0);
    return false;
}

} // namespace hostwarden::reporter
