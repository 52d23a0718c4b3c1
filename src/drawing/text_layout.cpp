// Text state, decoding, line splitting, measuring and the framed layout.
#include "drawing/text_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/rvalue.h"
#include "drawing/draw_state.h"
#include "drawing/font.h"
#include "drawing/text_draw.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

// The width that stands for "no wrapping".
constexpr int32_t kNoWrapWidth = 10000000;
// Frame side that stands for "unbounded" in the measuring entries.
constexpr int32_t kUnboundedFrame = std::numeric_limits<int32_t>::max();

TextDrawStateHooks g_hooks;
// -1 stands for no chosen font; Text_ResolveFont then falls back to the built-in one.
int32_t g_font = -1;
int32_t g_halign = 0, g_valign = 0;
CFontVD* g_builtin = nullptr;
CFontVD* g_resolved = nullptr;

// Made on first need and kept until Text_Shutdown deletes it; a call after that makes a new one.
CFontVD* Builtin() {
  if (!g_builtin) g_builtin = Font_CreateBuiltin();
  return g_builtin;
}

bool IsBreak(uint32_t c) { return c == 10 || c == 13; }

// The next line start after a break at b: one further when the next code
// point pairs with the break (CR LF, LF CR).
size_t AfterBreak(const std::vector<uint32_t>& buf, size_t b, uint32_t breakChar) {
  // The break character comes in as an argument because callers have already overwritten buf[b]
  // with a terminator. With CR LF at 5 and 6 the result is 7; with LF LF it is 6, so the second LF
  // ends a line of its own.
  size_t next = b + 1;
  if (next < buf.size() && ((breakChar == 13 && buf[next] == 10) || (breakChar == 10 && buf[next] == 13))) next++;
  return next;
}

// Truncation toward zero that stays defined for any float.
int32_t Trunc(float v) {
  if (!(v == v)) return 0;
  // 2147483520 is the largest float below 2^31. It and everything above saturate, because
  // converting a float outside the int32_t range is undefined. NaN has already become 0.
  if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

}  // namespace

// ===========================================================================
// Draw-state hooks
// ===========================================================================

void Text_SetDrawStateHooks(const TextDrawStateHooks& hooks) { g_hooks = hooks; }
uint32_t Text_DrawColour() { return g_hooks.colour ? g_hooks.colour() & 0xFFFFFF : 0xFFFFFF; }
float Text_DrawAlpha() { return g_hooks.alpha ? g_hooks.alpha() : 1.0f; }
bool Text_CornerId() { return g_hooks.cornerId && g_hooks.cornerId(); }

// Without a hook each of the three channels is blended and rounded on its own. In the default
// rounding mode ties go to the even value: 0x00 and 0xFF at 0.5 give 127.5 and then 128, while
// 0x00 and 0x01 give 0.5 and then 0.
uint32_t Text_MergeColour(uint32_t c1, uint32_t c2, float amount) {
  if (g_hooks.merge) return g_hooks.merge(c1, c2, amount);
  uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    float a = float(c1 >> shift & 0xFF), b = float(c2 >> shift & 0xFF);
    double v = std::nearbyint(double(a * (1.0f - amount) + b * amount));
    out |= (uint32_t(int64_t(v)) & 0xFF) << shift;
  }
  return out;
}

// ===========================================================================
// Text state
// ===========================================================================

void GR_Text_SetFont(int32_t index) {
  // An index without a live font is not kept: GR_Text_GetFont returns -1 afterwards, and the
  // built-in font is made at once.
  if (Font_Exists(index)) {
    g_font = index;
  } else {
    Builtin();
    g_font = -1;
  }
}
int32_t GR_Text_GetFont() { return g_font; }
// Values other than 1 and 2 fall back to 0, as they do for the vertical alignment.
void GR_Text_SetHAlign(int32_t value) { g_halign = value == 1 || value == 2 ? value : 0; }
void GR_Text_SetVAlign(int32_t value) { g_valign = value == 1 || value == 2 ? value : 0; }
int32_t GR_Text_GetHAlign() { return g_halign; }
int32_t GR_Text_GetVAlign() { return g_valign; }

CFontVD* Text_ResolveFont() {
  // A font deleted after it was set is replaced by the built-in one here, but g_font keeps its
  // index, so a font that comes to live at that index later is picked up again.
  g_resolved = Font_Exists(g_font) ? Font_Get(g_font) : Builtin();
  return g_resolved;
}
// Resolved again on every use: a font deleted or replaced since the last
// resolution must never be reached through a kept pointer.
CFontVD* Text_ResolvedFont() { return Text_ResolveFont(); }

void Text_ResetState() {
  g_font = -1;
  g_halign = g_valign = 0;
  g_resolved = nullptr;
  if (g_hooks.resetColour) g_hooks.resetColour();
}

void Text_Shutdown() {
  delete g_builtin;
  g_builtin = nullptr;
  // The reset also clears g_resolved, which may still point at the built-in font just deleted.
  Text_ResetState();
}

// ===========================================================================
// Code points
// ===========================================================================

int64_t Utf32_Length(const uint32_t* text) {
  int64_t n = 0;
  if (text)
    while (text[n] != 0) n++;
  return n;
}

void Text_Decode(const char* text, std::vector<uint32_t>* out) {
  out->clear();
  if (!text) {
    // Even a null text yields the final 0, so callers may take size() - 1 as the number of code
    // points.
    out->push_back(0);
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p) {
    const uint8_t b = *p;
    // The lead byte gives the length of the sequence. Stray continuation bytes (0x80 to 0xBF) and
    // bytes from 0xF8 up get 0 and end up as the fallback glyph.
    int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0;
    for (int k = 1; ok && k < len; k++) ok = (p[k] & 0xC0) == 0x80;  // a NUL fails here and is not passed
    if (!ok) {
      out->push_back(uint32_t(kFallbackGlyphChar));
      // Just one byte is skipped, so a broken sequence can give several fallbacks. E2 82 41 gives
      // one for E2, one for the now stray 82, and then a plain 'A'.
      p++;
      continue;
    }
    // The lead byte keeps its payload bits and each continuation byte adds six more: E2 82 AC goes
    // 0x2, 0x82, 0x20AC.
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (int k = 1; k < len; k++) cp = cp << 6 | (p[k] & 0x3Fu);
    out->push_back(cp);
    p += len;
  }
  out->push_back(0);
}

// The terminator 0 counts as a break space, which is what stops the forward scan in
// Text_SplitLines at the end of the buffer. The no-break spaces U+00A0, U+2007 and U+202F are left
// out, so text does not wrap at them.
bool Text_IsBreakSpace(uint32_t c) {
  return c == 0 || (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200D) || c == 0x2028 || c == 0x2029 ||
         c == 0x205F || c == 0x3000;
}

// ===========================================================================
// Measuring
// ===========================================================================

int32_t CFontVD::MeasureLine(const uint32_t* line, float spacing) {
  if (!line) return 0;
  // previous is -1 at the line's start, so the first glyph has no left neighbour to kern against.
  // A character without a glyph adds no advance but still becomes the neighbour of the next one.
  int32_t acc = 0, previous = -1;
  for (size_t i = 0; line[i] != 0; i++) {
    const uint32_t c = line[i];
    const FontGlyph* g = GetGlyph(int32_t(c), false);
    const int32_t advance = g ? g->shift + FontGlyph_Kerning(g, previous) : 0;
    const float r = float(advance) * m_scaleX + float(acc);
    if (line[i + 1] == 0) return Trunc(r);
    // The running width is cut to a whole number after every character, and the last character
    // gets no spacing. Two glyphs of shift 7 at scale 1.5, without kerning or spacing, give 10.5
    // cut to 10, then 20.5 cut to 20, where MeasurePrefix returns 21.
    acc = Trunc(float(Trunc(r)) + spacing);
    previous = int32_t(c);
  }
  return 0;
}

float CFontVD::MeasurePrefix(const uint32_t* line, int64_t n, float spacing) {
  if (!line || n <= 0) return 0.0f;
  float r = 0.0f;
  int32_t previous = -1;
  for (int64_t i = 0; i < n && line[i] != 0; i++) {
    const uint32_t c = line[i];
    const FontGlyph* g = GetGlyph(int32_t(c), false);
    r += float(g ? g->shift + FontGlyph_Kerning(g, previous) : 0) * m_scaleX;
    // Spacing depends on what follows in the buffer, not on n. A prefix that stops before more
    // text includes the spacing after its last character: two glyphs of 10 with spacing 3 measure
    // 26 in mid-line and 23 right before the terminator.
    if (line[i + 1] != 0) r += spacing;
    previous = int32_t(c);
  }
  return r;
}

// ===========================================================================
// Splitting
// ===========================================================================

void Text_SplitLines(const char* text, int32_t width, TextLines* out) {
  out->buffer.clear();
  out->starts.clear();
  if (!text) return;
  Text_Decode(text, &out->buffer);
  std::vector<uint32_t>& buf = out->buffer;
  const size_t n = buf.size() - 1;  // code points before the final 0
  CFontVD* font = Text_ResolvedFont();
  // From here on kNoWrapWidth selects the plain splitter, so a caller passing exactly that width
  // gets the same path.
  if (width < 0) width = kNoWrapWidth;

  size_t s = 0;
  if (width == kNoWrapWidth) {
    // Each pass ends one line at a break. Empty lines between breaks are kept, but a break at the
    // very end opens no further line: "a\n" is one line and "\n\n" is two empty ones.
    while (s < n) {
      size_t i = s;
      while (i < n && !IsBreak(buf[i])) i++;
      if (i >= n) {
        out->starts.push_back(s);
        break;
      }
      const uint32_t br = buf[i];
      buf[i] = 0;
      out->starts.push_back(s);
      s = AfterBreak(buf, i, br);
    }
    return;
  }

  while (s < n) {
    size_t p = s;
    int64_t sum = 0;
    int32_t previous = -1;
    // Leading spaces are measured as part of the line. No bounds check is needed, because the
    // final 0 is not a space. Kerning starts afresh afterwards, so the first word is not kerned
    // against the space.
    while (buf[p] == 32 && sum < width) {
      sum += font->GetShiftKerned(previous, 32);
      previous = 32;
      p++;
    }
    previous = -1;
    while (p < n && sum < width && !IsBreak(buf[p])) {
      sum += font->GetShiftKerned(previous, int32_t(buf[p]));
      previous = int32_t(buf[p]);
      p++;
    }
    size_t b = p;
    // The loop stops once sum reaches the width, so an exact fit keeps its last character and an
    // excess gives it back. With glyphs of 10 and width 25 the sum goes 10, 20, 30 and two
    // characters stay. A single character that is too wide leaves b at s.
    if (sum > width && b > s) b--;  // the last character taken overflowed
    // A break right where the width ran out is consumed here, so it does not add an empty line.
    if (IsBreak(buf[b])) {
      const uint32_t br = buf[b];
      buf[b] = 0;
      out->starts.push_back(s);
      s = AfterBreak(buf, b, br);
      continue;
    }
    // Not even one character fits, so going on would make no progress. The lines found so far stay
    // in the result and the rest of the text is left out.
    if (b == s) {
      g_pDebugConsole->Output("string \"%s\" with width %d - unable to fit\ncallstack - %s\n", text, width, "");
      return;
    }
    if (b != n && !Text_IsBreakSpace(buf[b])) {
      // Break at the last break space of the line, or let the word overflow
      // to the first break space after it.
      size_t j = b;
      while (j > s && !Text_IsBreakSpace(buf[j - 1])) j--;
      // j is now just past the last break space, or at s if there is none. With "hello world",
      // glyphs of 10 and width 80, b is 8 and j becomes 6, so the line ends at the space at 5. A
      // space that is merely the line's first character does not count, as breaking there would
      // give an empty line. With width 30 no space is found and the whole "hello" overflows.
      if (j > s + 1) {
        b = j - 1;
      } else {
        while (!Text_IsBreakSpace(buf[b])) b++;
      }
    }
    // Read before the terminators go in, since end may equal b and the write would erase it.
    const uint32_t at = buf[b];
    size_t end = b;
    while (end > s && Text_IsBreakSpace(buf[end - 1])) end--;
    // The line ends before its trailing break spaces, so they do not add to its measured width.
    buf[end] = 0;
    out->starts.push_back(s);
    if (b >= n) break;
    buf[b] = 0;
    // A CR or LF can turn up here when the forward scan over an overlong word stopped at one; its
    // partner is then skipped too. Otherwise one break space is dropped and further ones open the
    // next line.
    s = IsBreak(at) ? AfterBreak(buf, b, at) : b + 1;
  }
}

int32_t GR_Text_Width(const char* text, int32_t width, float spacing) {
  CFontVD* font = Text_ResolveFont();
  TextLines lines;
  Text_SplitLines(text, width, &lines);
  // Starting at 0 makes a null or empty text, which has no lines, measure 0.
  int32_t widest = 0;
  for (size_t i = 0; i < lines.Count(); i++) widest = std::max(widest, font->MeasureLine(lines.Line(i), spacing));
  return widest;
}

int32_t GR_Text_Height(const char* text, int32_t separation, int32_t width) {
  CFontVD* font = Text_ResolveFont();
  TextLines lines;
  Text_SplitLines(text, width, &lines);
  if (lines.Count() == 0) return 0;
  const int32_t lh = font->GetLineHeight();
  if (separation < 0) separation = lh;
  // The last line counts with its full height and the ones before it with the separation: line
  // height 20, separation 25 and three lines give 70. The 64-bit product keeps large separations
  // from overflowing before the final conversion.
  return int32_t(int64_t(lh) + int64_t(separation) * int64_t(lines.Count() - 1));
}

// ===========================================================================
// Framed layout
// ===========================================================================

void Text_Layout(const char* text, TextLayout* out, int32_t frameWidth, int32_t frameHeight, int32_t alignment,
                 bool wrap, int32_t wrapMode, float charSpacing, float lineSpacing, float paragraphSpacing) {
  out->buffer.clear();
  out->lines.clear();
  out->maxWidth = out->totalHeight = 0.0f;
  if (!text) return;
  CFontVD* font = Text_ResolvedFont();
  std::vector<uint32_t>& buf = out->buffer;
  Text_Decode(text, &buf);
  if (wrap) {
    // Wrapped lines keep one space between words: longer runs are squeezed
    // here in one pass (runs before a paragraph's first word or after a line's
    // last are dropped by the wrapper anyway).
    size_t w = 0;
    // Compacts in place: w never passes r, and the final 0 is left out of the loop and written
    // again afterwards. "a   b" becomes "a b".
    for (size_t r = 0; r + 1 < buf.size(); r++)
      if (buf[r] != 32 || w == 0 || buf[w - 1] != 32) buf[w++] = buf[r];
    buf[w] = 0;
    buf.resize(w + 1);
  }
  const size_t n = buf.size() - 1;

  // Paragraphs as [start, end) with a 0 at end.
  std::vector<std::pair<size_t, size_t>> paragraphs;
  size_t s = 0;
  for (size_t i = 0; i < n; i++) {
    if (!IsBreak(buf[i])) continue;
    const uint32_t br = buf[i];
    buf[i] = 0;
    paragraphs.emplace_back(s, i);
    const size_t next = AfterBreak(buf, i, br);
    // The second half of a CR LF pair is cleared as well, and i lands on it so that the loop's
    // increment reaches the next paragraph. For "a\r\nb" the paragraphs are [0, 1) and [3, 4).
    if (next == i + 2) buf[i + 1] = 0;
    i = next - 1;
    s = next;
  }
  if (s < n) paragraphs.emplace_back(s, n);

  const float lh = float(font->m_lineHeight);
  const float spaceWidth = float(font->GetShift(32)) * font->m_scaleX;
  const float gap = spaceWidth + charSpacing;
  const float frameW = float(frameWidth);
  float y = 0.0f, maxW = 0.0f;
  auto addLine = [&](size_t start, float width, int32_t words) {
    TextLayoutLine l;
    // Only the index is stored, because addPiece may still grow the buffer and move it. The text
    // pointers are filled in at the end.
    l.start = start;
    l.width = width;
    l.words = words;
    l.y = y;
    out->lines.push_back(l);
    maxW = std::max(maxW, width);
    y += lh + lineSpacing;
  };
  // A piece of a word cut to fit the frame is copied behind the text with its
  // own terminator (cutting it in place would move everything after it).
  auto addPiece = [&](size_t start, size_t count, float width) {
    // Appending can reallocate the buffer, so positions are held as indices across this call and
    // pointers into buf are taken anew each time.
    const size_t at = buf.size();
    for (size_t k = 0; k < count; k++) buf.push_back(buf[start + k]);
    buf.push_back(0);
    addLine(at, width, 1);
  };

  if (!wrap) {
    for (size_t p = 0; p < paragraphs.size(); p++) {
      // Without wrapping each paragraph is one line, and its word count of 0 keeps it out of
      // justification.
      addLine(paragraphs[p].first, float(font->MeasureLine(&buf[paragraphs[p].first], charSpacing)), 0);
    }
    if (!out->lines.empty()) {
      // Just the final line is marked, and paragraph spacing is added once, to be taken off again
      // in totalHeight. It does not separate paragraphs when wrapping is off.
      out->lines.back().last = true;
      y += paragraphSpacing;
    }
  } else {
    for (size_t p = 0; p < paragraphs.size(); p++) {
      size_t i = paragraphs[p].first;
      while (i < paragraphs[p].second && buf[i] == 32) i++;
      if (i >= paragraphs[p].second) {
        // A blank paragraph takes up height but adds no entry to lines.
        y += lh + lineSpacing + paragraphSpacing;
        continue;
      }
      // K is the start of the open line, M the end of its last accepted word and J its width so
      // far. buf[M] is where the terminator goes when the line is closed.
      size_t K = i, M = i;
      float J = 0.0f;
      int32_t words = 0;
      bool lineOpen = true;  // false right after a lone overwide word ended its line at the paragraph's end
      while (i < paragraphs[p].second) {
        const size_t L = i;
        while (i < paragraphs[p].second && buf[i] != 32) i++;
        const float O = font->MeasurePrefix(&buf[L], int64_t(i - L), charSpacing);
        // A word fits when the line, one space and the word are no wider than the frame. Without
        // spacing, two words of 20 and a space of 5 share a frame of 45 but wrap at 44.
        const float wouldBe = words == 0 ? J + O : J + O + spaceWidth;
        if (frameW >= wouldBe) {
          J += (words == 0 ? 0.0f : gap) + O;
          words++;
          M = i;
        } else if (frameW < O && wrapMode == 1) {
          // The open line is closed first, so the overwide word is cut from the start of a fresh
          // line.
          if (words > 0) {
            buf[M] = 0;
            addLine(K, J, words);
          }
          size_t pos = L;
          for (;;) {
            float run = 0.0f;
            int32_t previous = -1;
            size_t take = 0;
            while (pos + take < i) {
              const uint32_t c = buf[pos + take];
              const float cw = float(Trunc(float(font->GetShiftKerned(previous, int32_t(c))) * font->m_scaleX +
                                           charSpacing));
              // The take > 0 test lets each piece have at least one character, even one wider than
              // the frame; without it the loop would not advance. Glyphs of 10 in a frame of 25
              // cut a five-letter word into 2, 2 and 1.
              if (take > 0 && run + cw > frameW) break;
              run += cw;
              previous = int32_t(c);
              take++;
            }
            if (pos + take < i) {
              addPiece(pos, take, run);
              pos += take;
              continue;
            }
            // The rest of the word is not copied. It stays in place as the open line, so following
            // words can still join it.
            K = pos;
            J = run;
            words = 1;
            M = i;
            break;
          }
        } else if (words > 0) {
          // The terminator replaces the space after the last accepted word, and the word that did
          // not fit opens the next line.
          buf[M] = 0;
          addLine(K, J, words);
          K = L;
          J = O;
          words = 1;
          M = i;
        } else {
          // Reached when the line's first word is wider than the frame and the wrap mode does not
          // cut words: it gets a line to itself and overflows.
          addLine(L, O, 1);
          const bool atEnd = i >= paragraphs[p].second;
          buf[i] = 0;
          if (!atEnd) i++;
          while (i < paragraphs[p].second && buf[i] == 32) i++;
          K = M = i;
          J = 0.0f;
          words = 0;
          lineOpen = !atEnd && i < paragraphs[p].second;
          continue;
        }
        // The one space between words (longer runs were squeezed above).
        if (i < paragraphs[p].second && buf[i] == 32) i++;
        lineOpen = true;
      }
      if (lineOpen && (K < paragraphs[p].second || words > 0)) {
        // The closing line is measured again from its start. The 0 at the paragraph's end means
        // its last character adds no spacing, while J still carries the spacing after a word that
        // a space follows.
        addLine(K, font->MeasurePrefix(&buf[K], int64_t(paragraphs[p].second - K), charSpacing), words);
      }
      // Marks the paragraph's end, so justification does not stretch its short last line.
      if (!out->lines.empty()) out->lines.back().last = true;
      y += paragraphSpacing;
    }
  }

  // For example 0x0103 means justified horizontally and middle vertically.
  const int32_t hmode = alignment & 0xFF, vmode = alignment >> 8 & 0xFF;
  if (wrap && (vmode == 1 || vmode == 2)) {
    // y stands one line spacing and one paragraph spacing past the text, so both come off. Two
    // lines of 20 without spacings in a frame of 100 leave 60: middle moves them down by 30,
    // bottom by 60. Text taller than the frame gives a negative value and moves up.
    const float free = float(frameHeight) - (y - lineSpacing - paragraphSpacing);
    for (TextLayoutLine& l : out->lines) l.y += vmode == 1 ? free * 0.5f : free;
  }
  if (hmode >= 1 && hmode <= 3) {
    for (TextLayoutLine& l : out->lines) {
      // Unwrapped text aligns within its widest line instead of the frame. With a frame of 100 and
      // a line of 70, centre shifts by 15, right by 30, and justify gives each of the three spaces
      // between four words 10 more.
      const float room = (wrap ? frameW : maxW) - l.width;
      if (hmode == 1) l.xOffset = room * 0.5f;
      else if (hmode == 2) l.xOffset = room;
      else if (!l.last && l.words > 1) l.justify = room / float(l.words - 1);
    }
  }
  // Has to come after the last addPiece, once the buffer has stopped moving. The lines of a copied
  // TextLayout would still point into the source's buffer.
  for (TextLayoutLine& l : out->lines) l.text = buf.data() + l.start;
  out->maxWidth = maxW;
  out->totalHeight = y - lineSpacing - paragraphSpacing;
}

void GR_Text_MeasureWithFontExt(const char* text, int32_t font, int32_t frameWidth, bool wrap, int32_t wrapMode,
                                float charSpacing, float lineSpacing, float paragraphSpacing, float* width,
                                float* height) {
  const int32_t saved = GR_Text_GetFont();
  GR_Text_SetFont(font);
  Text_ResolveFont();
  TextLayout layout;
  // Alignment 0 leaves the vertical frame side unused, so the unbounded height does not enter the
  // result.
  Text_Layout(text, &layout, frameWidth, kUnboundedFrame, 0, wrap, wrapMode, charSpacing, lineSpacing,
              paragraphSpacing);
  GR_Text_SetFont(saved);
  *width = layout.maxWidth;
  *height = layout.totalHeight;
}

void GR_Text_MeasureWithFont(const char* text, int32_t font, float charSpacing, float lineSpacing,
                             float paragraphSpacing, float* width, float* height) {
  GR_Text_MeasureWithFontExt(text, font, kUnboundedFrame, false, 0, charSpacing, lineSpacing, paragraphSpacing,
                             width, height);
}

// ===========================================================================
// Built-ins
// ===========================================================================

namespace {

// A real argument clamped into 32 bits and truncated.
int32_t ClampedInt(RValue* args, int32_t index) {
  double v = Arg_GetReal(args, index);
  // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it is caught
  // first.
  if (!(v == v)) return 0;
  v = std::clamp(v, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
  return int32_t(v);
}

}  // namespace

void F_StringWidth(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, GR_Text_Width(Arg_GetString(args, 0), -1, 0.0f));
}

void F_StringHeight(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, GR_Text_Height(Arg_GetString(args, 0), -1, -1));
}

void F_StringWidthExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  ClampedInt(args, 1);  // the separation is read and not used
  RValue_SetReal(&result, GR_Text_Width(text, ClampedInt(args, 2), 0.0f));
}

void F_StringHeightExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  // A negative separation selects the font's line height, and a negative width turns wrapping off.
  RValue_SetReal(&result, GR_Text_Height(text, ClampedInt(args, 1), ClampedInt(args, 2)));
}

// ===========================================================================
// Text in a frame, clipped with the stencil
// ===========================================================================

namespace {

// A state a clip record leaves alone.
constexpr uint32_t kTextClipUnset = 0xCAFEBABEu;

// The render states a text clip changes, in the order they are applied.
constexpr uint32_t kTextClipStateIds[9] = {RS_STENCILREF,       RS_STENCILENABLE, RS_STENCILFUNC,
                                           RS_STENCILPASS,      RS_COLORWRITEENABLE, RS_ZWRITEENABLE,
                                           RS_ALPHATESTENABLE,  RS_ALPHAREF,      RS_ALPHAFUNC};
// The order must match kTextClipStateIds, because the same index picks the value in v and the
// render state it is written to.
enum TextClipField { kClipRef, kClipEnable, kClipFunc, kClipPass, kClipColourWrite, kClipZWrite, kClipAlphaTest,
                     kClipAlphaRef, kClipAlphaFunc };

// Comparison and stencil operation values of the render-state table.
constexpr uint32_t kCmpEqual = 3, kCmpLessEqual = 4, kCmpGreater = 5;
constexpr uint32_t kStencilZero = 2, kStencilReplace = 3, kStencilIncrement = 7;

// One value per entry of kTextClipStateIds. Entries equal to kTextClipUnset are skipped by Apply,
// so a record can change a few states and leave the others as they are.
struct TextClipState {
  uint32_t v[9];
  void Fill(uint32_t x) {
    for (uint32_t& f : v) f = x;
  }
  void Apply() const {
    for (int i = 0; i < 9; i++)
      if (v[i] != kTextClipUnset) RenderState().SetState(kTextClipStateIds[i], v[i]);
  }
};

// The clip records (text drawing does not nest, so at most one) and the
// states in force before the first.
std::vector<TextClipState> g_clipStack;
TextClipState g_clipSaved = {{kTextClipUnset, kTextClipUnset, kTextClipUnset, kTextClipUnset, kTextClipUnset,
                              kTextClipUnset, kTextClipUnset, kTextClipUnset, kTextClipUnset}};

void SetState(uint32_t id, uint32_t value) { RenderState().SetState(id, value); }

// The frame as a strip one pixel larger than its size, at the draw depth.
void DrawFrameMask(float w, float h) {
  const float z = GR_GetDepth();
  auto* v = reinterpret_cast<Vertex16*>(VertexBuilder_Alloc(PR_TRIANGLESTRIP, nullptr, kBuiltinStride16, 4));
  if (v != nullptr) {
    v[0] = {0, 0, z, 0xFFFFFFFFu};
    v[1] = {0, h + 1, z, 0xFFFFFFFFu};
    v[2] = {w + 1, 0, z, 0xFFFFFFFFu};
    v[3] = {w + 1, h + 1, z, 0xFFFFFFFFu};
  }
  // Submits the strip while the mask's states are still set, before the caller switches to those
  // of the text.
  VertexBuilder_Flush();
}

// Alpha test on, passing every pixel with any alpha (the mask must write all).
void AlphaTestForMask() {
  SetState(RS_ALPHATESTENABLE, 1);
  SetState(RS_ALPHAREF, 0);
  SetState(RS_ALPHAFUNC, kCmpGreater);
}

}  // namespace

void Text_DrawInFrame(const char* text, int32_t font, uint32_t colour, float alpha, float frameWidth,
                      float frameHeight, uint32_t alignment, bool wrap, int32_t wrapMode, float charSpacing,
                      float lineSpacing, float paragraphSpacing, const FontEffectParams* effects) {
  const int32_t savedFont = GR_Text_GetFont();
  const uint32_t savedColour = GR_Draw_Get_Colour();
  const uint32_t savedAlphaByte = GR_Draw_Get_AlphaByte();
  GR_Text_SetFont(font);
  GR_Draw_Set_Colour(colour);
  GR_Draw_Set_Alpha(alpha);
  Text_ResolveFont();

  // The clamp works in double, since 2147483647 has no exact float. The layout gets whole pixels,
  // while the overflow test and the mask keep the fractional frame size.
  const int32_t fw = static_cast<int32_t>(std::clamp(std::trunc(double(frameWidth)), -2147483648.0, 2147483647.0));
  const int32_t fh = static_cast<int32_t>(std::clamp(std::trunc(double(frameHeight)), -2147483648.0, 2147483647.0));
  TextLayout layout;
  Text_Layout(text, &layout, fw, fh, static_cast<int32_t>(alignment), wrap, wrapMode, charSpacing, lineSpacing,
              paragraphSpacing);
  // Only wrapping text that overflows its frame by more than two pixels pays
  // for the stencil passes.
  const bool clip = wrap && (layout.maxWidth > frameWidth + 2 || layout.totalHeight > frameHeight + 2);
  bool alphaTestWasOff = false;
  if (clip) {
    if (g_clipStack.empty()) {
      // Taken before the first record changes anything, so it holds the caller's states to put
      // back at the end.
      for (int i = 0; i < 9; i++) g_clipSaved.v[i] = RenderState().GetState(kTextClipStateIds[i]);
      SetState(RS_STENCILENABLE, 1);
    }
    TextClipState record;
    record.Fill(kTextClipUnset);
    // The reference is the clip's depth, 1 for the first. With the greater test and replace, frame
    // pixels at 0 become 1.
    record.v[kClipRef] = static_cast<uint32_t>(g_clipStack.size()) + 1;
    record.v[kClipFunc] = kCmpGreater;
    record.v[kClipPass] = kStencilReplace;
    record.v[kClipColourWrite] = 0;
    record.v[kClipZWrite] = 0;
    record.Apply();
    g_clipStack.push_back(record);
    alphaTestWasOff = g_clipSaved.v[kClipAlphaTest] == 0;
    if (alphaTestWasOff) AlphaTestForMask();
    // Where the stencil is below the reference it becomes the reference.
    DrawFrameMask(frameWidth, frameHeight);
    // The text passes only inside the frame, raising the stencil where it draws.
    const bool outer = g_clipStack.size() < 2;
    SetState(RS_STENCILPASS, kStencilIncrement);
    // The outer clip accepts any stencil value from the reference up, so a pixel already raised
    // from 1 to 2 by one glyph can still be drawn by an overlapping one. Colour and depth writes
    // return to the caller's values for this pass.
    SetState(RS_STENCILFUNC, outer ? kCmpLessEqual : kCmpEqual);
    SetState(RS_COLORWRITEENABLE, outer ? g_clipSaved.v[kClipColourWrite] : 0);
    SetState(RS_ZWRITEENABLE, outer ? g_clipSaved.v[kClipZWrite] : 0);
    if (alphaTestWasOff) {
      SetState(RS_ALPHATESTENABLE, 0);
      SetState(RS_ALPHAREF, g_clipSaved.v[kClipAlphaRef]);
      SetState(RS_ALPHAFUNC, g_clipSaved.v[kClipAlphaFunc]);
    }
  }

  Text_DrawLaidOut(0, 0, layout, charSpacing, effects, false);

  if (clip) {
    if (alphaTestWasOff) AlphaTestForMask();
    // The erase pass returns every frame pixel the clip raised to zero, those
    // under glyphs too: a value left there would let the next clipped text
    // draw outside its own frame.
    const TextClipState& record = g_clipStack.back();
    SetState(RS_STENCILPASS, kStencilZero);
    // Frame pixels hold 1 and those under glyphs 2 or more; with reference 1 both pass the test
    // and are zeroed.
    SetState(RS_STENCILFUNC, kCmpLessEqual);
    SetState(RS_STENCILREF, record.v[kClipRef]);
    SetState(RS_COLORWRITEENABLE, 0);
    SetState(RS_ZWRITEENABLE, 0);
    DrawFrameMask(frameWidth, frameHeight);
    // Copied because pop_back ends the life of the element that record refers to.
    const TextClipState popped = g_clipStack.back();
    g_clipStack.pop_back();
    popped.Apply();
    // Runs after the popped record so that the caller's nine states have the last word, the
    // stencil enable among them, which the record leaves unset.
    if (g_clipStack.empty()) g_clipSaved.Apply();
  }

  GR_Text_SetFont(savedFont);
  // The byte's centre, so the stored byte comes back unchanged.
  GR_Draw_Set_Alpha((static_cast<float>(savedAlphaByte) + 0.5f) / 255.0f);
  GR_Draw_Set_Colour(savedColour);
}
