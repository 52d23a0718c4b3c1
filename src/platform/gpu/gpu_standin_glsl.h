// GLSL for the graphics layer's distance-field stand-in pixel programs (plain,
// effect, blur, in that order), for the OpenGL device. They read the
// stand-ins' pixel constants from slot 1: floats 0 distance per pixel, 2 glow
// on, 4-5 glow range, 8-11 glow colour, 12 outline on, 13 outline threshold,
// 16-19 outline colour, 20 core threshold, 24-27 core colour, 28-29 blur
// range, 32-35 blur colour.
#pragma once

extern const char* const kGpuSdfStandInGlsl[3];
