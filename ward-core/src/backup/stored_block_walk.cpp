/*
 * Keeps the last 32 KiB of walked bytes by joining the end of the old window to the noted runs,
 * copying only when `keep` or `window` is called.
 */
#include "backup/stored_block_walk.h"

#include "backup/block_deflater.h"

namespace ward::core::backup {

WalkedWindow::WalkedWindow(std::span<unsigned char const> before)
{
    std::size_t const length = std::min(deflate_window_bytes, before.size());
    m_kept.assign(before.end() - static_cast<std::ptrdiff_t>(length), before.end());
}

void WalkedWindow::keep()
{
    // From the newest run back, as far as a window reaches; what is kept already fills the rest.
    std::size_t noted = 0;
    std::size_t first = m_noted.size();
    while (first > 0 && noted < deflate_window_bytes)
        noted += m_noted[--first].size();
    // Runs of 20000 and 10000 bytes leave room for 2768 older ones. Runs of 30000 and 5000 leave
    // none, and the first 2232 bytes of the older run are skipped.
    std::size_t const from_kept = noted >= deflate_window_bytes ? 0 : std::min(m_kept.size(), deflate_window_bytes - noted);
    std::vector<unsigned char> window;
    window.reserve(from_kept + std::min(noted, deflate_window_bytes));
    window.insert(window.end(), m_kept.end() - static_cast<std::ptrdiff_t>(from_kept), m_kept.end());
    std::size_t skip = noted > deflate_window_bytes ? noted - deflate_window_bytes : 0;
    for (std::size_t i = first; i < m_noted.size(); ++i) {
        auto run = m_noted[i];
        std::size_t const dropped = std::min(skip, run.size());
        skip -= dropped;
        window.insert(window.end(), run.begin() + static_cast<std::ptrdiff_t>(dropped), run.end());
    }
    m_kept = std::move(window);
    // The noted spans point into the caller's input and must not outlast it.
    m_noted.clear();
}

std::span<unsigned char const> WalkedWindow::window()
{
    keep();
    return m_kept;
}

} // namespace ward::core::backup
