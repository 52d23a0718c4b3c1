// The distance-field stand-ins in GLSL, step for step as their native forms.
#include "platform/gpu/gpu_standin_glsl.h"

#include <string>

namespace {

// Holds three GLSL pixel programs as text, each made of this shared block plus its own shadePixel,
// and hands them out through one table. Each program samples a distance from the texture's alpha
// and turns it into coverage with sdfSmooth. CBF, ps1, tex0, v_uv and v_colour are used but not
// declared in the text, so whatever compiles it must put their declarations in front.
const std::string kCommon = R"(
float sdfSmooth(float e0, float e1, float x) {
  if (e1 <= e0) return x >= e0 ? 1.0 : 0.0;
  float t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
// Half-width of the edge in distance units, from the distance-per-pixel constant.
float sdfEdgeWidth() {
  float w = abs(CBF(ps1, 0));
  return w > 0.0 ? clamp(w, 0.005, 0.5) : 0.1;
}
float sdfDistance() { return texture(tex0, v_uv).a; }
vec4 sdfConst4(int i) { return vec4(CBF(ps1, i), CBF(ps1, i + 1), CBF(ps1, i + 2), CBF(ps1, i + 3)); }
// Layers a colour with coverage a over out (straight alpha).
void sdfOver(inout vec4 o, vec3 c, float a) {
  float na = a + o.a * (1.0 - a);
  if (na > 0.0) o.rgb = (c * a + o.rgb * o.a * (1.0 - a)) / na;
  o.a = na;
}
)";

// A zero constant gives w = 0.1, so coverage climbs from 0 at distance 0.4 to 1 at 0.6.
const std::string kPlain = kCommon + R"(
bool shadePixel(out vec4 o) {
  float d = sdfDistance(), w = sdfEdgeWidth();
  o = vec4(v_colour.rgb, v_colour.a * sdfSmooth(0.5 - w, 0.5 + w, d));
  return true;
}
)";

// Layers build back to front, glow, outline, then core, so their order matters. Only the core is
// tinted by v_colour.
const std::string kEffect = kCommon + R"(
bool shadePixel(out vec4 o) {
  float d = sdfDistance(), w = sdfEdgeWidth();
  o = vec4(0.0);
  if (CBF(ps1, 2) != 0.0) {
    vec4 c = sdfConst4(8);
    sdfOver(o, c.rgb, c.a * sdfSmooth(CBF(ps1, 4), CBF(ps1, 5), d));
  }
  if (CBF(ps1, 12) != 0.0) {
    float t = CBF(ps1, 13);
    vec4 c = sdfConst4(16);
    sdfOver(o, c.rgb, c.a * sdfSmooth(t - w, t + w, d));
  }
  float t = CBF(ps1, 20);
  vec4 c = sdfConst4(24) * v_colour;
  sdfOver(o, c.rgb, c.a * sdfSmooth(t - w, t + w, d));
  return true;
}
)";

const std::string kBlur = kCommon + R"(
bool shadePixel(out vec4 o) {
  float d = sdfDistance();
  vec4 c = sdfConst4(32);
  o = vec4(c.rgb, c.a * v_colour.a * sdfSmooth(CBF(ps1, 28), CBF(ps1, 29), d));
  return true;
}
)";

}  // namespace

// These pointers borrow from the strings above, which must stay defined first because
// initialisation runs top to bottom.
const char* const kGpuSdfStandInGlsl[3] = {kPlain.c_str(), kEffect.c_str(), kBlur.c_str()};
