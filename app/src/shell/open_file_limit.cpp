#include "shell/open_file_limit.h"
#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <ward/rt/atomic_file.h>

namespace hostwarden::shell {

namespace {

// The kernel's own default for fs.nr_open, for when /proc cannot tell.
constexpr rlim_t default_nr_open = 1024 * 1024;

rlim_t kernel_ceiling()
{
    auto text = ward::rt::read_file("/proc/sys/fs/nr_open");
    if (!text)
        return default_nr_open;
    rlim_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    (void)end;
    return ec == std::errc {} && value > 0 ? value : default_nr_open;
}

} // namespace

rlim_t open_file_limit_target(rlim_t soft, rlim_t hard, rlim_t kernel_ceiling)
{
    // NB: RLIM_INFINITY is the largest rlim_t, so max() keeps an unlimited soft limit as it is.
    return std::max(soft, hard == RLIM_INFINITY ? kernel_ceiling : hard);
}

ward::rt::ErrorOr<rlim_t> raise_open_file_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("getrlimit", errno));
    auto target = open_file_limit_target(limit.rlim_cur, limit.rlim_max, kernel_ceiling());
    if (target == limit.rlim_cur)
        return target;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        int saved = errno;
        return std::unexpected(ward::rt::Error { fmt::format("Could not raise the open-file limit to {} ({}).", target, ward::rt::errno_text(saved)),
            "setrlimit", saved });
    }
    return target;
}

} // namespace hostwarden::shell
