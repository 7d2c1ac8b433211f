// Placeholders for the operations whose real work lives with the primitive paths,
// the CLUT unit, the display composer and the texture cache. Each is replaced by its
// component's file; until then they draw nothing and hold no texture storage.
#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/primitive_dispatch.h"

// Sprites: drawn by nothing until their rasteriser arrives.
void drawSprite(GSCpuBackend&, const GSDrawRecord&) {}
