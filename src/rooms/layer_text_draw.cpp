// Drawing a text item of a layer (the layer-draw hooks' drawTextItem): the
// text in its frame, moved by -origin, scaled, rotated and placed at the
// item's position. The layer's offsets do not move a text item, and it is not
// culled.
#include <cmath>

#include "drawing/text_layout.h"
#include "gfx/matrix.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"

namespace {

void Translation(Matrix4* m, float x, float y) {
  Matrix_Identity(m);
  m->m[12] = x;
  m->m[13] = y;
}

void Scaling(Matrix4* m, float x, float y) {
  Matrix_Identity(m);
  m->m[0] = x;
  m->m[5] = y;
}

// acc = acc x next (the next step applies after those before it).
void Then(Matrix4* acc, bool* any, const Matrix4& next) {
  if (!*any) {
    *acc = next;
    *any = true;
    return;
  }
  Matrix4 product;
  Matrix_Multiply(&product, acc, &next);
  *acc = product;
}

}  // namespace

void Layer_DrawTextItem(const VisibleRect&, CLayer*, LayerElementBase* element) {
  if (element == nullptr || element->kind != uint32_t(LayerElementKind::kTextItem)) return;
  const auto* t = static_cast<const LayerTextItemElement*>(element);
  const float fw = std::trunc(t->frameWidth), fh = std::trunc(t->frameHeight);
  float ox = t->xOrigin, oy = t->yOrigin;
  if (const int32_t a = t->originAnchor; a != 0) {
    float w = fw, h = fh;
    if (!t->wrap) GR_Text_MeasureWithFont(t->text.c_str(), t->font, t->charSpacing, t->lineSpacing,
                                          t->paragraphSpacing, &w, &h);
    ox += static_cast<float>(a % 3) * w * 0.5f;
    oy += static_cast<float>(a / 3) * h * 0.5f;
  }
  // Only the steps that are not identity make up the transform.
  Matrix4 transform, step;
  bool any = false;
  if (ox != 0 || oy != 0) Translation(&step, -ox, -oy), Then(&transform, &any, step);
  if (t->xScale != 1 || t->yScale != 1) Scaling(&step, t->xScale, t->yScale), Then(&transform, &any, step);
  if (t->angle != 0) Matrix_BuildRotationZ(&step, t->angle), Then(&transform, &any, step);
  if (t->x != 0 || t->y != 0) Translation(&step, t->x, t->y), Then(&transform, &any, step);
  Matrix4 world;
  if (any) {
    GR_GetMatrix(MATRIX_WORLD, &world);
    Matrix4 placed;
    Matrix_Multiply(&placed, &transform, &world);
    GR_SetMatrix(MATRIX_WORLD, placed);
  }
  Text_DrawInFrame(t->text.c_str(), t->font, t->blend, t->alpha, fw, fh, t->alignment, t->wrap, t->wrapMode,
                   t->charSpacing, t->lineSpacing, t->paragraphSpacing, nullptr);
  if (any) GR_SetMatrix(MATRIX_WORLD, world);
}
