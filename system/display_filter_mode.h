#pragma once
// How the guest picture is scaled to the window. The values are those the present
// shader and the settings use (0 sharp, 1 bilinear, 2 nearest), so the type converts to
// int implicitly; the enumerators stay out of the global namespace.

namespace host_display_filter {
enum HostDisplayFilterMode : int {
    sharp = 0,     // sharp-bilinear upscale that keeps texel edges (present shader)
    bilinear = 1,  // plain bilinear
    nearest = 2,   // point sampling
};
}  // namespace host_display_filter
using host_display_filter::HostDisplayFilterMode;
