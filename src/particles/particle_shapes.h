// The particle shape textures: the 14 built-in white alpha masks, drawn in code
// at start-up as "RAW " images, and the data file's embedded images that
// replace them by name. Drawing asks here for a shape's texture-page entry or
// its built-in texture. Main thread only.
#pragma once

#include <cstdint>

class GPUTexture;
struct TPE;

// The data file's replacement of a shape, or null.
TPE* Particle_ShapeEntry(int32_t shape);
// The built-in texture of a shape, or null (before the start-up stage, or
// outside 0..13).
GPUTexture* Particle_ShapeTexture(int32_t shape);
