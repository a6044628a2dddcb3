#include <cmath>
#include <hostwarden/context/app_context.h>

namespace hostwarden::context {

// The application mark at 32 × 32: a blue shield on the dark window colour, drawn rather than stored so that the
// context needs no image decoder.
WindowIcon draw_window_icon()
{
    WindowIcon icon {};
    constexpr int size = window_icon_size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            auto* pixel = &icon[static_cast<std::size_t>((y * size + x) * 4)];
            // Rounded square background.
            double const cx = x + 0.5, cy = y + 0.5, r = 7.0;
            double const dx = std::max({ r - cx, 0.0, cx - (size - r) });
            double const dy = std::max({ r - cy, 0.0, cy - (size - r) });
            if (dx * dx + dy * dy > r * r)
                continue;
            pixel[0] = 12, pixel[1] = 16, pixel[2] = 23, pixel[3] = 255;
            // Shield: straight top half, narrowing to a point at the bottom.
            double const half = cy < 17 ? 9.0 : 9.0 * (27.0 - cy) / 10.0;
            bool const shield = cy > 6 && cy < 27 && std::abs(cx - 16.0) < half;
            if (shield)
                pixel[0] = 74, pixel[1] = 158, pixel[2] = 255;
        }
    }
    return icon;
}

} // namespace hostwarden::context
