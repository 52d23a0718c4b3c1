// The script built-ins for shaders and texture stages: choosing the shader,
// uniform lookup and writes (scalars, arrays, buffers, matrices), compile
// state, and binding textures to sampler stages. A thin layer over the shader
// module (gfx/shader.h): every uniform write first flushes the vertex batch
// and commits a pending shader change, so values reach the shader that will
// draw. Main thread only.
#pragma once

#include <cstdint>

// Registers the shader built-ins in their table order; first in the shaders
// registration group (before the vertex formats).
void Shader_RegisterBuiltins();

// How a texture argument (number or pointer) resolves: a usable texture
// index, an index that names nothing usable now (stages unbind, texel sizes
// read 1), or nothing at all (a pointer that is not a known texture-page
// entry, or whose texture is not usable).
enum class TextureArgKind { kUsable, kUnusableIndex, kNothing };
TextureArgKind Shader_ResolveTextureArg(int64_t value, int* texture);
// Binds texture `texture` (or nothing for -1) to a sampler stage 0..7.
void Shader_BindStageTexture(int stage, int texture);
