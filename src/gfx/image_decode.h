// Image decoding: PNG (libpng), JPEG (libjpeg), GIF (giflib, first image) and
// the engine's quick image format (plain, or packed with bzip2) into blocks of
// RGBA pixels (R, G, B, A bytes, rows top first, no padding), at once or as
// jobs on worker threads; header readers that only tell the size; and the
// 2x2 box downsampling that applies the texture scale.
//
// Every decoder refuses, before allocating, an image whose width x height x 4
// overflows or whose sides exceed the device's largest texture (16384), and
// fails cleanly on truncated or damaged data. Pixel blocks come from the
// memory manager; free them with Image_FreePixels.
#pragma once

#include <cstdint>

// Largest side of a decoded image.
constexpr int kImageMaxSide = 16384;

// Decodes into a held reader: the pixels stay owned by it until
// Image_FreePNGReader; while an image is held, further calls return it.
uint8_t* Image_DecodePNG(const uint8_t* data, int32_t size, int* width, int* height, bool downsample);
void Image_FreePNGReader();
// The same decode, returning a block the caller owns (jobs and textures use it).
uint8_t* Image_DecodePNGOwned(const uint8_t* data, int32_t size, int* width, int* height, bool downsample);
uint8_t* Image_DecodeQOI(const uint8_t* data, int32_t size, int* width, int* height);
uint8_t* Image_DecodeJPEG(const uint8_t* data, int32_t size, int* width, int* height);
// The same, but a damaged image only writes libjpeg's text to the debug
// console and gives null: for images inside other files, whose reader logs
// and refuses them itself.
uint8_t* Image_DecodeJPEGQuiet(const uint8_t* data, int32_t size, int* width, int* height);
uint8_t* Image_DecodeGIF(const uint8_t* data, int32_t size, int* width, int* height, bool fringe);
void Image_FreePixels(uint8_t* pixels);

bool Image_GetPNGSize(const uint8_t* data, int32_t size, int* width, int* height);
bool Image_GetQOISize(const uint8_t* header, int* width, int* height);
bool Image_GetJPEGSize(const uint8_t* data, int32_t size, int* width, int* height);
bool Image_GetGIFSize(const uint8_t* data, int32_t size, int* width, int* height);

void Image_Downsample2x2(int dw, int dh, uint8_t* dst, int sw, int sh, const uint8_t* src);

// The global texture scale (a power of two, default 1).
void Image_SetTextureScale(int scale);
int Image_GetTextureScale();

// Decodes by signature (PNG, quick image, JPEG, GIF) into an owned block;
// null for anything else. The texture layer's decoder.
uint8_t* Image_DecodeAny(const uint8_t* data, int32_t size, int* width, int* height, bool fullSize);
bool Image_GetAnySize(const uint8_t* data, int32_t size, int* width, int* height);
// A "RAW " image: a 16-byte header (the magic, u32 width, u32 height and a
// word not used here) then width x height RGBA pixels; null when the sides
// are out of range or the pixels run past the end.
constexpr int32_t kImageRawHeaderBytes = 16;
uint8_t* Image_DecodeRaw(const uint8_t* data, int32_t size, int* width, int* height);
// An atlas page image of a skeletal sprite, by its signature: "RAW ", an ASTC
// file (expanded by the codec), PNG, the quick image format, GIF or JPEG,
// always at full size; null for anything else or damaged data.
uint8_t* Image_DecodePageImage(const uint8_t* data, int32_t size, int* width, int* height);
// Installs the decoders into the texture layer.
void Image_RegisterDecoders();

// Jobs. The completion routine runs on the worker thread with the pixels (or
// null and -1 sizes). The job manager installs the submitter; without one
// every start returns false.
using ImageDecodeDone = void (*)(uint8_t* pixels, int width, int height, uint64_t user);
using ImageJobSubmit = bool (*)(void (*run)(void* job), void* job, int token);
void Image_SetJobSubmitter(ImageJobSubmit submit);
bool Image_StartDecodePNGJob(const uint8_t* data, uint32_t size, ImageDecodeDone done, uint64_t user, int token, bool flag);
bool Image_StartDecodeQOIJob(const uint8_t* data, uint32_t size, ImageDecodeDone done, uint64_t user, int token, bool flag);
bool Image_StartDecodeJPEGJob(const uint8_t* data, uint32_t size, ImageDecodeDone done, uint64_t user, int token, bool flag);
bool Image_StartDecodeGIFJob(const uint8_t* data, uint32_t size, ImageDecodeDone done, uint64_t user, int token, bool flag);
