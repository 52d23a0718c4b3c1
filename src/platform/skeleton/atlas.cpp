// Atlas texts: pages and their regions, in the older key style (xy, size,
// orig, offset) and the newer one (bounds, offsets, pma, numeric rotate).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/skeleton/skeleton.h"

namespace skel {

// Turns atlas text into an Atlas and answers lookups on it; a small log sink and colour clamping
// sit alongside. Atlas_Read cuts the text into lines and walks them once, holding the current page
// and region as its state: a blank line closes a page, a line without a colon names a page or
// region, and a line with one sets a value on whichever is open. A page goes to the hook before
// its first region is read, so region texture coordinates are worked out from any size the hook
// has set. FindRegion and MapUV then serve the finished data.
static LogSink g_logSink = nullptr;
void SetLogSink(LogSink sink) { g_logSink = sink; }
// Without a sink nothing is formatted. Longer messages are cut to 511 characters, and the text
// lives in a stack buffer, so a sink that wants to keep it must copy it.
void Log(const char* fmt, ...) {
  if (!g_logSink) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_logSink(buf);
}

void Color::Clamp() {
  auto c = [](float& v) { v = v < 0 ? 0 : (v > 1 ? 1 : v); };
  c(r); c(g); c(b); c(a);
}

Atlas::~Atlas() {
  if (disposeHook)
    for (AtlasPage& p : pages) disposeHook(p, user);
}

// Linear search in file order, so the first of several regions sharing a name wins. The pointer
// refers into the regions vector and lasts only while that vector is unchanged.
const AtlasRegion* Atlas::FindRegion(const std::string& name) const {
  for (const AtlasRegion& r : regions)
    if (r.name == name) return &r;
  return nullptr;
}

void AtlasRegion::MapUV(float nx, float ny, float& outU, float& outV) const {
  // From original-image coordinates to the packed rectangle (offsets strip
  // whitespace; offsetY counts from the bottom).
  float px = width > 0 ? (nx * originalWidth - offsetX) / width : nx;
  // Converts the bottom-based offset to a top-based one. With originalHeight 100, height 60 and
  // offsetY 10, top is 30, so ny 0.3 gives py 0 and ny 0.9 gives py 1. Points in the stripped
  // margin fall outside 0..1.
  float top = static_cast<float>(originalHeight - height - offsetY);
  float py = height > 0 ? (ny * originalHeight - top) / height : ny;
  if (degrees == 90) {  // packed turned clockwise: image x runs down, image y runs left
    // The image's top-left corner (px 0, py 0) lands on the packed rectangle's top-right, (u2, v).
    // This relies on finishRegion having swapped width and height in the u and v spans.
    outU = u2 - py * (u2 - u);
    outV = v + px * (v2 - v);
  } else {
    outU = u + px * (u2 - u);
    outV = v + py * (v2 - v);
  }
}

namespace {

// Largest page or region side we accept; beyond any texture a device makes.
constexpr long kMaxSide = 1 << 16;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Always returns at least one element, which lets the reader use vals[0] unchecked. Empty fields
// are kept: "a,,b" gives three values, the middle one empty.
std::vector<std::string> SplitValues(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    out.push_back(Trim(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool ParseInt(const std::string& s, long& out) {
  // strtol would turn an empty string into 0 with no error, so it is refused here.
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The whole string must be consumed, so "12px" fails; errno catches values outside long's range.
  if (errno || *end) return false;
  if (v < -kMaxSide || v > kMaxSide) return false;
  out = v;
  return true;
}

// Needs at least n values and ignores extra ones. On failure, out may already hold the earlier
// values.
bool Ints(const std::vector<std::string>& vals, size_t n, long* out) {
  if (vals.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!ParseInt(vals[i], out[i])) return false;
  return true;
}

}  // namespace

std::unique_ptr<Atlas> Atlas_Read(const char* text, size_t length, const std::string& folder, AtlasPageHook hook,
                                  void* user, std::string* error) {
  auto fail = [&](const std::string& why, int line) {
    if (error) *error = "atlas line " + std::to_string(line) + ": " + why;
    return nullptr;
  };
  auto atlas = std::make_unique<Atlas>();
  std::vector<std::string> lines;
  {
    size_t i = 0;
    // Null text yields no lines and so ends in the "no pages" error. Text ending in a newline
    // yields one last empty line, which just closes the open page.
    while (i <= length && text) {
      size_t j = i;
      while (j < length && text[j] != '\n') ++j;
      lines.emplace_back(text + i, j - i);
      if (j >= length) break;
      i = j + 1;
    }
  }
  AtlasPage* page = nullptr;
  AtlasRegion* region = nullptr;
  bool havePageHeader = false;  // between a page name and its first region
  bool regionHasOrig = false, regionHasOffsets = false;
  // Completes the open region once all its keys are read, since they may come in any order, and
  // clears the pointer before the regions vector can grow and move its elements.
  auto finishRegion = [&]() -> bool {
    if (!region) return true;
    if (!regionHasOrig) {
      region->originalWidth = region->width;
      region->originalHeight = region->height;
    }
    (void)regionHasOffsets;
    if (region->width < 0 || region->height < 0 || region->originalWidth < 0 || region->originalHeight < 0)
      return false;
    const AtlasPage& p = atlas->pages[region->page];
    // A page without a size divides by 1, leaving the coordinates in pixels instead of dividing by
    // zero.
    int pw = p.width > 0 ? p.width : 1, ph = p.height > 0 ? p.height : 1;
    bool rot = region->degrees == 90;
    region->u = static_cast<float>(region->x) / pw;
    region->v = static_cast<float>(region->y) / ph;
    // A quarter turn swaps the sides on the page: x 2, width 30, height 10 on a page 64 wide gives
    // u 2/64 and u2 12/64.
    region->u2 = static_cast<float>(region->x + (rot ? region->height : region->width)) / pw;
    region->v2 = static_cast<float>(region->y + (rot ? region->width : region->height)) / ph;
    region = nullptr;
    return true;
  };
  auto finishPage = [&]() -> bool {
    if (!page) return true;
    // The path is plain concatenation, so folder must bring its own trailing separator. With no
    // hook, the page is accepted as it is.
    if (hook && !hook(*page, folder + page->name, user)) return false;
    return true;
  };
  for (size_t ln = 0; ln < lines.size(); ++ln) {
    std::string line = Trim(lines[ln]);
    int lineNo = static_cast<int>(ln) + 1;
    if (line.empty()) {
      if (!finishRegion()) return fail("bad region size", lineNo);
      // Handles a page that had no regions; otherwise the hook already ran at the first region
      // name, which cleared havePageHeader.
      if (page && havePageHeader && !finishPage()) return fail("page texture refused", lineNo);
      page = nullptr;  // the next name starts a page
      havePageHeader = false;
      continue;
    }
    // Only the first colon splits, so a value may contain more, but a page or region name
    // containing one is read as a key.
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (!finishRegion()) return fail("bad region size", lineNo);
      if (!page) {
        atlas->pages.emplace_back();
        page = &atlas->pages.back();
        page->name = line;
        havePageHeader = true;
      } else {
        if (havePageHeader) {
          // The page's header is complete: give it its texture before regions.
          havePageHeader = false;
          if (!finishPage()) return fail("page texture refused", lineNo);
        }
        atlas->regions.emplace_back();
        region = &atlas->regions.back();
        region->name = line;
        region->page = static_cast<int>(atlas->pages.size()) - 1;
        regionHasOrig = regionHasOffsets = false;
      }
      continue;
    }
    if (!page) return fail("value outside a page", lineNo);
    std::string key = Trim(line.substr(0, colon));
    std::vector<std::string> vals = SplitValues(line.substr(colon + 1));
    long n[4];
    if (havePageHeader) {
      if (key == "size") {
        if (!Ints(vals, 2, n) || n[0] < 0 || n[1] < 0) return fail("bad page size", lineNo);
        page->width = static_cast<int>(n[0]);
        page->height = static_cast<int>(n[1]);
      } else if (key == "format") {
        page->format = vals[0];
      } else if (key == "filter") {
        page->minFilter = vals[0];
        // A single filter name serves for both minification and magnification.
        page->magFilter = vals.size() > 1 ? vals[1] : vals[0];
      } else if (key == "repeat") {
        page->repeatU = vals[0].find('x') != std::string::npos;
        page->repeatV = vals[0].find('y') != std::string::npos;
      } else if (key == "pma") {
        page->pma = vals[0] == "true";
      }
      continue;
    }
    if (!region) return fail("value outside a region", lineNo);
    if (key == "xy") {
      if (!Ints(vals, 2, n)) return fail("bad xy", lineNo);
      region->x = static_cast<int>(n[0]);
      region->y = static_cast<int>(n[1]);
    } else if (key == "size") {
      if (!Ints(vals, 2, n)) return fail("bad size", lineNo);
      region->width = static_cast<int>(n[0]);
      region->height = static_cast<int>(n[1]);
    } else if (key == "bounds") {
      if (!Ints(vals, 4, n)) return fail("bad bounds", lineNo);
      region->x = static_cast<int>(n[0]);
      region->y = static_cast<int>(n[1]);
      region->width = static_cast<int>(n[2]);
      region->height = static_cast<int>(n[3]);
    } else if (key == "offset") {
      if (!Ints(vals, 2, n)) return fail("bad offset", lineNo);
      region->offsetX = static_cast<int>(n[0]);
      region->offsetY = static_cast<int>(n[1]);
      regionHasOffsets = true;
    } else if (key == "orig") {
      if (!Ints(vals, 2, n)) return fail("bad orig", lineNo);
      region->originalWidth = static_cast<int>(n[0]);
      region->originalHeight = static_cast<int>(n[1]);
      regionHasOrig = true;
    } else if (key == "offsets") {
      if (!Ints(vals, 4, n)) return fail("bad offsets", lineNo);
      region->offsetX = static_cast<int>(n[0]);
      region->offsetY = static_cast<int>(n[1]);
      region->originalWidth = static_cast<int>(n[2]);
      region->originalHeight = static_cast<int>(n[3]);
      regionHasOrig = regionHasOffsets = true;
    } else if (key == "rotate") {
      if (vals[0] == "true") region->degrees = 90;
      else if (vals[0] == "false") region->degrees = 0;
      else {
        if (!ParseInt(vals[0], n[0])) return fail("bad rotate", lineNo);
        // Packers write 90 for a quarter turn; other angles cannot be drawn.
        if (n[0] != 0 && n[0] != 90) return fail("unsupported rotation", lineNo);
        region->degrees = static_cast<int>(n[0]);
      }
    } else if (key == "index") {
      if (!ParseInt(vals[0], n[0])) return fail("bad index", lineNo);
      region->index = static_cast<int>(n[0]);
    }
    // split, pad and user keys carry nothing the renderer uses.
  }
  // The text may end without a blank line, so the last region and a page without regions are
  // closed here too.
  if (!finishRegion()) return fail("bad region size", static_cast<int>(lines.size()));
  if (page && havePageHeader && !finishPage()) return fail("page texture refused", static_cast<int>(lines.size()));
  if (atlas->pages.empty()) return fail("no pages", 0);
  atlas->disposeHook = nullptr;
  atlas->user = user;
  return atlas;
}

}  // namespace skel
