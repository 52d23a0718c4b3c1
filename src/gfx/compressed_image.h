// Compressed texture images: the DDS container (its header and the pixel data
// behind it), the ASTC file header, and the decoders that expand compressed
// pixels into RGBA8 for a device that samples plain formats only. Sprites read
// DDS and ASTC files through here (drawing/sprite_load.cpp). Every size and
// offset taken from a file is checked against the bytes given before anything
// is copied or decoded. Any thread (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Texture formats of compressed images, as sprites record them.
constexpr int kTexFormatUnknown = 0;  // a DX10 header naming a format we do not know
constexpr int kTexFormatDXT5 = 5;     // BC3: 4 x 4 blocks of 16 bytes, alpha then colour
constexpr int kTexFormatBC7 = 16;     // BC7: 4 x 4 blocks of 16 bytes, eight modes (DX10 header, format 98)
constexpr int kTexFormatASTC = 17;    // ASTC blocks (a four-character code with all bits set in DDS)

// Bytes before the pixel data of a DDS file: magic and 124-byte header, plus
// the 20-byte extended header when the code is "DX10".
constexpr size_t kDDSHeaderBytes = 128;
constexpr size_t kDDSExtendedHeaderBytes = 148;
// Largest side a compressed image may claim: the largest texture the device makes.
constexpr int kCompressedMaxSide = 16384;

struct DDSHeader {
  int width = 0, height = 0;
  int format = kTexFormatUnknown;
  bool extended = false;  // a "DX10" header follows the main one
  size_t dataOffset = 0;  // where the pixel data starts
};

// Reads the header: false unless it is a DDS file whose header-size word is
// 124, whose pixel-format block has size 32 and the four-character-code flag,
// whose sides are 1..kCompressedMaxSide, and whose data (beyond the header) is
// long enough for the blocks the format needs.
bool DDS_ReadHeader(const uint8_t* bytes, size_t size, DDSHeader* out);
// A copy of the pixel data after the header; empty when the header cannot be read.
std::vector<uint8_t> DDS_CopyPixelData(const uint8_t* bytes, size_t size);

// A whole DDS file expanded to RGBA8 (a texture page or any image kept as a
// file): false unless the header is read and its blocks are of a format
// expanded here (DXT5 or BC7). With `rgba` null only the header is checked
// and the size given.
bool DDS_DecodeImage(const uint8_t* bytes, size_t size, int* width, int* height, std::vector<uint8_t>* rgba);

// The ASTC file magic 13 AB A1 5C.
bool ASTC_HasMagic(const uint8_t* bytes, size_t size);
struct ASTCHeader {
  int blockX = 0, blockY = 0, blockZ = 0;
  int width = 0, height = 0, depth = 0;
};
// The 16-byte file header: block size and image size (24-bit little-endian
// numbers); false for a short file, a 3D image, a block size the format does
// not have or a side outside 1..kCompressedMaxSide.
bool ASTC_ReadHeader(const uint8_t* bytes, size_t size, ASTCHeader* out);

// Expands compressed pixels of `format` (DXT5, BC7 or ASTC) into w x h RGBA8
// pixels. For ASTC the data is the whole file (header included). False when
// the format cannot be decoded here or the data is too short for the image;
// any bytes of the right length decode (a reserved BC7 block is transparent
// black).
bool Texture_DecodeCompressed(int format, int width, int height, const uint8_t* data, size_t size,
                              std::vector<uint8_t>* rgba);
