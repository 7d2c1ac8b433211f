// Placeholders for the operations whose real work lives with the primitive paths,
// the CLUT unit, the display composer and the texture cache. Each is replaced by its
// component's file; until then they draw nothing and hold no texture storage.
#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/primitive_dispatch.h"

// Triangles and sprites: drawn by nothing until their rasterisers arrive.
void GSCpuBackend::drawTriangle(const GSDrawRecord&) {}

void drawSprite(GSCpuBackend&, const GSDrawRecord&) {}

void GSCpuBackend::loadClut(const GSTex0&, const GSTexClut&) {}

void GSCpuBackend::freeStaleTextureSlots() {}

void GSCpuBackend::freeAllTextureSlots() {}
