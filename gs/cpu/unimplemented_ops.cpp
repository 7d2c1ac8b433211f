// Placeholders for the operations whose real work lives with the primitive paths,
// the CLUT unit, the display composer and the texture cache. Each is replaced by its
// component's file; until then they draw nothing and hold no texture storage.
#include "gs/cpu/gs_cpu_backend.h"

void GSCpuBackend::drawPrimitive(const GSDrawRecord&) {}

void GSCpuBackend::drawTriangleBatch(const GSDrawState&, const GSVertex*, uint32_t) {}

void GSCpuBackend::loadClut(const GSTex0&, const GSTexClut&) {}

GSDisplayImage GSCpuBackend::captureDisplay(const GSDisplayState&) { return {}; }

void GSCpuBackend::freeStaleTextureSlots() {}

void GSCpuBackend::freeAllTextureSlots() {}
