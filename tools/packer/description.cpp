// The packer command's description file.
#include "packer/description.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "packer/code_lists_chunk.h"
#include "packer/lang_tags_chunk.h"
#include "packer/options_chunk.h"
#include "packer/texture_chunk.h"
#include "packer/uilayer_chunk.h"

namespace packer {

namespace {

// Turns the description text into a filled DataFile in two passes. The first splits each line into
// words and stores its values in the file's header or in a local Model, while chunk and raw lines
// are only noted as placements. The second goes through the placements in order and adds each
// chunk from raw bytes, from the Model or through the DataFile's own typed writers. The first
// failure in either pass stops the parse with a message.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    // Quotes are dropped and only switch splitting off, so ab"c d" is the single word abc d.
    // Setting any here lets "" count as an empty word, which would otherwise vanish.
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

bool Number(const std::string& text, long long* value) {
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 0);
  // The whole word must be consumed, so 12a is refused. Base 0 above reads 0x10 as 16 and 010 as
  // 8.
  return !text.empty() && end != nullptr && *end == '\0';
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The parts that become custom chunks, gathered before any is placed.
struct Model {
  OptionsDesc options;
  LanguagesDesc languages;
  TagsDesc tags;
  std::vector<std::string> features;
  std::vector<uint32_t> gameEnd;
  std::vector<TexturePageDesc> pages;
  std::vector<TexturePageItemDesc> items;
  std::vector<UILayerDesc> uiLayers;
};

}  // namespace

bool Description_Parse(const std::string& text, const std::string& folder, DataFile* file, std::string* error) {
  auto model = std::make_shared<Model>();
  std::vector<std::pair<std::string, std::string>> placements;  // (tag, raw file or "")
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  GameHeader& h = file->Header();
  // Room lines append, so the order has to start empty; other header fields keep their present
  // value until a directive sets them.
  h.roomOrder.clear();
  while (std::getline(lines, line)) {
    ++number;
    const std::vector<std::string> w = Words(line);
    // A first word of "" is fine to index: position 0 of an empty string is NUL, so the line goes
    // on to be refused below.
    if (w.empty() || w[0][0] == '#') continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    // Runs parallel to the words: num(i) checks word i and leaves its value in n[i]. The
    // conditions below therefore both validate and convert, and a missing or malformed number
    // makes the line fall through to the final refusal.
    std::vector<long long> n(w.size(), 0);
    auto num = [&](size_t i) {
      return i < w.size() && Number(w[i], &n[i]);
    };
    const std::string& d = w[0];
    if (d == "version" && num(1)) {
      h.bytecodeVersion = static_cast<uint8_t>(n[1]);
    } else if (d == "name" && w.size() == 2) {
      h.name = w[1];
    } else if (d == "gamename" && w.size() == 2) {
      h.gameName = w[1];
    } else if (d == "displayname" && w.size() == 2) {
      h.displayName = w[1];
    } else if (d == "config" && w.size() == 2) {
      h.configName = w[1];
    } else if (d == "gameid" && num(1)) {
      h.gameId = static_cast<uint32_t>(n[1]);
    } else if (d == "window" && num(1) && num(2)) {
      h.windowWidth = static_cast<uint32_t>(n[1]);
      h.windowHeight = static_cast<uint32_t>(n[2]);
    } else if (d == "infoflags" && num(1)) {
      h.infoFlags = static_cast<uint32_t>(n[1]);
    } else if (d == "speed" && w.size() == 2) {
      h.gameSpeed = std::strtof(w[1].c_str(), nullptr);
    } else if (d == "room" && num(1)) {
      h.roomOrder.push_back(static_cast<uint32_t>(n[1]));
    } else if (d == "option" && w.size() == 3 && w[1] == "flags" && num(2)) {
      model->options.flags = static_cast<uint64_t>(n[2]);
    } else if (d == "option" && w.size() == 3 && w[1] == "colour" && num(2)) {
      model->options.windowColour = static_cast<uint32_t>(n[2]);
    } else if (d == "constant" && w.size() == 3) {
      model->options.constants.emplace_back(w[1], w[2]);
    } else if (d == "keys") {
      // A later keys line replaces the list, as tags does, whereas language, tag and constant
      // lines accumulate.
      model->languages.keys.assign(w.begin() + 1, w.end());
    } else if (d == "language" && w.size() >= 3) {
      model->languages.languages.push_back({w[1], w[2], std::vector<std::string>(w.begin() + 3, w.end())});
    } else if (d == "tags") {
      model->tags.tags.assign(w.begin() + 1, w.end());
    } else if (d == "tag" && num(1) && num(2)) {
      model->tags.assets.push_back({static_cast<uint32_t>(n[1]), static_cast<uint32_t>(n[2]),
                                    std::vector<std::string>(w.begin() + 3, w.end())});
    } else if (d == "feature" && w.size() == 2) {
      model->features.push_back(w[1]);
    } else if (d == "gameend" && num(1)) {
      model->gameEnd.push_back(static_cast<uint32_t>(n[1]));
    } else if (d == "page" && w.size() == 4 && num(2) && num(3)) {
      TexturePageDesc page;
      page.width = static_cast<int16_t>(n[2]);
      page.height = static_cast<int16_t>(n[3]);
      // The folder is joined by plain concatenation, so it must end with its own separator unless
      // it is empty.
      if (!ReadFile(folder + w[1], &page.image)) return fail("cannot read " + w[1]);
      model->pages.push_back(std::move(page));
    } else if (d == "item" && num(1) && num(2) && num(3) && num(4) && num(5)) {
      TexturePageItemDesc item;
      item.page = static_cast<int16_t>(n[1]);
      item.x = static_cast<uint16_t>(n[2]);
      item.y = static_cast<uint16_t>(n[3]);
      // One size serves all three widths, and likewise the heights: with item 0 10 20 64 32 they
      // are all 64 and all 32.
      item.width = item.targetWidth = item.boundWidth = static_cast<uint16_t>(n[4]);
      item.height = item.targetHeight = item.boundHeight = static_cast<uint16_t>(n[5]);
      model->items.push_back(item);
    } else if (d.rfind("ui", 0) == 0) {
      std::string why;
      // Any first word starting with ui comes here with the whole word list. Layers build up in
      // the shared list across calls, and the reason for a refusal gets its line number from fail.
      if (!UILayer_DescribeLine(w, &model->uiLayers, &why)) return fail(why);
    } else if (d == "chunk" && w.size() == 2) {
      // An empty second member marks a chunk built from the model rather than from a file.
      placements.emplace_back(w[1], "");
    } else if (d == "raw" && w.size() == 3) {
      placements.emplace_back(w[1], w[2]);
    } else {
      return fail("cannot read \"" + line + "\"");
    }
  }

  // Runs only after every line is read, so a chunk OPTN line placed above the option lines still
  // includes them. Line numbers are gone by now, so messages name the file or tag instead.
  for (const auto& [tag, raw] : placements) {
    bool ok = true;
    if (!raw.empty()) {
      std::vector<uint8_t> body;
      if (!ReadFile(folder + raw, &body)) {
        *error = "cannot read " + raw;
        return false;
      }
      // Raw bytes are tested for before the tag, so raw OPTN FILE takes the file's bytes and
      // leaves the gathered options unused.
      ok = file->AddRawChunk(tag, std::move(body));
    } else if (tag == "OPTN") {
      ok = Chunk_AddOptions(*file, model->options);
    } else if (tag == "LANG") {
      ok = Chunk_AddLanguages(*file, model->languages);
    } else if (tag == "TAGS") {
      ok = Chunk_AddTags(*file, model->tags);
    } else if (tag == "TPAG") {
      ok = Chunk_AddTexturePageItems(*file, model->items);
    } else if (tag == "TXTR") {
      ok = Chunk_AddTexturePages(*file, model->pages);
    } else if (tag == "VDEN") {
      ok = Chunk_AddGameEndCode(*file, model->gameEnd);
    } else if (tag == "FEAT") {
      ok = Chunk_AddFeatures(*file, model->features);
    } else if (tag == "UILR") {
      ok = Chunk_AddUILayers(*file, model->uiLayers);
    } else {
      // Tags without a branch above go to the DataFile, which refuses those it has no typed writer
      // for.
      ok = file->AddChunk(tag);
    }
    if (!ok) {
      *error = "chunk " + tag + " is refused";
      return false;
    }
  }
  return true;
}

}  // namespace packer
