// The splash stage of start-up: when the game's files hold "splash.png", five
// frames show it fitted into the window (about 2 seconds), skipped in headless
// mode. Drawing needs the graphics device, which reaches this stage through
// the runner's splash hook; this module holds the fitting, which is the
// device-independent part.
#pragma once

#include <cstdint>

// The rectangle an image covers in the window, keeping its aspect ratio: the
// full height with side margins when the window is wider than the image, the
// full width with top and bottom margins when it is narrower, the whole window
// when the ratios are equal (or a height is 0).
struct SplashRect {
  float left, top, right, bottom;
};
SplashRect Splash_FitRect(float windowWidth, float windowHeight, float imageWidth, float imageHeight);

// Frames of the splash stage and the pause after each frame but the first.
constexpr int kSplashFrames = 5;
constexpr int kSplashFramePauseMs = 500;
