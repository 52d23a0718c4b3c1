// The immediate-mode shapes: points, thin and wide lines, arrows, rectangles,
// rounded rectangles, triangles, ellipses and circles, bevelled buttons,
// health bars, the free-form primitive of draw_primitive_begin / draw_vertex*
// / draw_primitive_end, and the clears. Each shape reads the draw state
// (colour, alpha byte, circle table, offsets) and the draw depth, asks the
// vertex batcher once (twice for arrows and outlined rectangles) for an exact
// vertex count of one primitive kind, and fills the vertices in place; the
// batcher decides when they reach the device. Called by the draw_* built-ins,
// the room clear, and any engine code that draws debug shapes. Main thread.
//
// Colours given to the shapes are 24-bit; "with alpha" means the draw state's
// alpha byte goes on top. Untextured shapes draw with the white texture, so
// the vertex colour alone decides the pixel.
#pragma once

#include <cstdint>

struct TPE;

void GR_Draw_Point(float x, float y);
void GR_Draw_Point_Colour(float x, float y, uint32_t colour);
void GR_Draw_Line(float x1, float y1, float x2, float y2);
void GR_Draw_Line_Colour(float x1, float y1, float x2, float y2, uint32_t colour1, uint32_t colour2);
void GR_Draw_Line_Width(float x1, float y1, float x2, float y2, float width);
void GR_Draw_Line_Width_Colour(float x1, float y1, float x2, float y2, float width, uint32_t colour1,
                               uint32_t colour2);
void GR_Draw_Arrow(float x1, float y1, float x2, float y2, float size);
void GR_Draw_Rectangle(float x1, float y1, float x2, float y2, bool outline);
// colour1 top-left, colour2 top-right, colour3 bottom-right, colour4
// bottom-left, whatever the order of the given corners.
void GR_Draw_Rectangle_Colour(float x1, float y1, float x2, float y2, uint32_t colour1, uint32_t colour2,
                              uint32_t colour3, uint32_t colour4, bool outline);
void GR_Draw_Roundrect(float x1, float y1, float x2, float y2, float rx, float ry, bool outline);
void GR_Draw_Roundrect_Colour(float x1, float y1, float x2, float y2, float rx, float ry, uint32_t colour1,
                              uint32_t colour2, bool outline);
// Colours are whole words (alpha included). rx, ry are the corner's full width
// and height.
void GR_Draw_Roundrect_Core(float left, float top, float right, float bottom, float rx, float ry,
                            uint32_t centreColour, uint32_t edgeColour, bool outline);
void GR_Draw_Triangle(float x1, float y1, float x2, float y2, float x3, float y3, bool outline);
void GR_Draw_Triangle_Colour(float x1, float y1, float x2, float y2, float x3, float y3, uint32_t colour1,
                             uint32_t colour2, uint32_t colour3, bool outline);
void GR_Draw_Circle(float x, float y, float r, bool outline);
void GR_Draw_Circle_Colour(float x, float y, float r, uint32_t colour1, uint32_t colour2, bool outline);
void GR_Draw_Ellipse(float x1, float y1, float x2, float y2, bool outline);
void GR_Draw_Ellipse_Colour(float x1, float y1, float x2, float y2, uint32_t colour1, uint32_t colour2,
                            bool outline);
// Colours are whole words (alpha included).
void GR_Draw_Ellipse_Core(float x1, float y1, float x2, float y2, uint32_t centreColour, uint32_t edgeColour,
                          bool outline);
void GR_Draw_Button(float x1, float y1, float x2, float y2, bool up);
void GR_Draw_Healthbar(float x1, float y1, float x2, float y2, float amount, uint32_t backColour,
                       uint32_t minColour, uint32_t midColour, uint32_t maxColour, int32_t direction, bool showBack,
                       bool showBorder);

// ---------------------------------------------------------------------------
// Free-form primitive
// ---------------------------------------------------------------------------
// The primitive buffer holds at most this many vertices; more are dropped.
constexpr int32_t kPrimitiveBufferVertices = 1001;
// Texture values up to this are texture indices; larger ones are page-entry
// handles (pointer values).
constexpr int64_t kPrimitiveTextureIndexLimit = 0x4000;

// texture: a texture index, -1 for none, or a page-entry handle. An index that
// is not usable, or a handle that names no known page entry, raises
// "Illegal texture supplied." and leaves the buffer empty.
void GR_Draw_Primitive_Begin(int32_t kind, int64_t texture);
void GR_Draw_Vertex(float x, float y);
void GR_Draw_Vertex_Colour(float x, float y, uint32_t colour, float alpha);
void GR_Draw_Vertex_Texture(float x, float y, float u, float v);
void GR_Draw_Vertex_Texture_Colour(float x, float y, float u, float v, uint32_t colour, float alpha);
// Hands the buffer to the batcher; the buffer keeps its vertices.
void GR_Draw_Primitive_End();
// The buffer as it stands (tests and debugging).
int32_t GR_Draw_Primitive_Count();

// Whether a pointer value names a texture-page entry the engine handed out:
// a sprite frame's, or one the extra validator (fonts, tile sets) knows.
// Script values are never dereferenced before this says yes.
bool Graphics_IsKnownTPE(int64_t value);
void Graphics_SetTpeValidator(bool (*known)(const TPE* entry));

// ---------------------------------------------------------------------------
// Clears: flush, then clear the planes (1 colour, 2 depth, 4 stencil).
// ---------------------------------------------------------------------------
void GR_Draw_Clear(uint32_t colourWord);
void GR_Draw_Clear_Alpha(uint32_t colour, float alpha);
void GR_Draw_Clear_Depth(float depth);
void GR_Draw_Clear_Stencil(int32_t stencil);
void GR_Draw_Clear_Ext(bool hasColour, uint32_t colourWord, bool hasDepth, float depth, bool hasStencil,
                       int32_t stencil);
