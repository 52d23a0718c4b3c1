// LANG and TAGS writers.
#include "packer/lang_tags_chunk.h"

#include <algorithm>

namespace packer {

// Writes the LANG and TAGS chunks through callbacks handed to AddCustomChunk. Each callback
// captures its description by value, so it works on its own copy. LANG is one flat run: a zero
// word, both counts, the keys, then per language its name, region and values. TAGS instead writes
// a table of offsets and binds one label per asset record after it. Descriptions that break a rule
// go to Fail and stop the callback.
bool Chunk_AddLanguages(DataFile& file, const LanguagesDesc& languages) {
  return file.AddCustomChunk("LANG", [languages](Emitter& out) {
    out.U32(0);
    out.I32(static_cast<int32_t>(languages.languages.size()));
    out.I32(static_cast<int32_t>(languages.keys.size()));
    for (const std::string& key : languages.keys) out.Text(key);
    for (const LanguageDesc& language : languages.languages) {
      // Values carry no key of their own and match keys by position, so three keys with two values
      // is refused.
      if (language.values.size() != languages.keys.size()) {
        out.Fail("language " + language.name + " needs one value per key");
        return;
      }
      out.Text(language.name);
      out.Text(language.region);
      for (const std::string& value : language.values) out.Text(value);
    }
  });
}

bool Chunk_AddTags(DataFile& file, const TagsDesc& tags) {
  return file.AddCustomChunk("TAGS", [tags](Emitter& out) {
    out.U32(tags.version);
    out.I32(static_cast<int32_t>(tags.tags.size()));
    for (const std::string& tag : tags.tags) out.Text(tag);
    out.I32(static_cast<int32_t>(tags.assets.size()));
    std::vector<Label> records;
    for (size_t i = 0; i < tags.assets.size(); ++i) {
      records.push_back(out.NewLabel());
      out.Offset(records.back());
    }
    for (size_t i = 0; i < tags.assets.size(); ++i) {
      const AssetTagsDesc& asset = tags.assets[i];
      if (asset.index >= (1u << 24) || asset.kind > 0xFF) {
        out.Fail("an asset key holds an 8-bit kind and a 24-bit index");
        return;
      }
      out.Bind(records[i]);
      // The range check above keeps the two parts from overlapping: kind 1 with index 5 gives
      // 0x01000005.
      out.U32(asset.kind << 24 | asset.index);
      out.I32(static_cast<int32_t>(asset.tags.size()));
      for (const std::string& tag : asset.tags) {
        // Records name tags by the tag list's own texts.
        if (std::find(tags.tags.begin(), tags.tags.end(), tag) == tags.tags.end()) {
          out.Fail("asset tag " + tag + " is not in the tag list");
          return;
        }
        out.Text(tag);
      }
    }
  });
}

}  // namespace packer
