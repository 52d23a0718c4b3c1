// The packer command's description file: a data file described line by line,
// turned into a DataFile. One directive per line, words separated by spaces,
// '#' starts a comment line; a word with spaces is written in double quotes.
//
//   version N                     bytecode version of the header
//   name TEXT | gamename TEXT | displayname TEXT | config TEXT
//   gameid N | window W H | infoflags N | speed FPS | room N (appends to the room order)
//   option flags N | option colour N | constant NAME VALUE
//   language NAME REGION VALUE... (after "keys KEY...") | tag ASSETKIND INDEX TAG...
//   tags TAG...                   the project's tag list
//   feature NAME | gameend CODEID
//   page FILE WIDTH HEIGHT        a texture page whose image is FILE (relative
//                                 to the description's folder)
//   item PAGE X Y W H             a texture-page item on a page
//   chunk TAG                     places a chunk: GEN8/GEN7/GENL, STRG, CODE,
//                                 VARI, FUNC, SCPT, GLOB, OPTN, LANG, TAGS,
//                                 TPAG, TXTR, VDEN, FEAT
//   raw TAG FILE                  places a chunk whose body is FILE's bytes
//   uilayer / uipanel / uisprite  UI layers for "chunk UILR" (uilayer_chunk.h)
//
// Numbers take C prefixes (0x...). Chunks appear in the order of their
// "chunk" and "raw" lines and take the model as it stands at the end of the
// file.
#pragma once

#include <string>

#include "packer/data_file.h"

namespace packer {

// Builds `file` from the description text; `folder` is where relative file
// names are looked up. False with a message naming the line on a bad line.
bool Description_Parse(const std::string& text, const std::string& folder, DataFile* file, std::string* error);

}  // namespace packer
