// The splash image's fitting.
#include "runner/splash.h"

SplashRect Splash_FitRect(float windowWidth, float windowHeight, float imageWidth, float imageHeight) {
  SplashRect rect{0.0f, 0.0f, windowWidth, windowHeight};
  // Both heights are divisors below.
  if (windowHeight == 0.0f || imageHeight == 0.0f) return rect;
  const float windowRatio = windowWidth / windowHeight;
  const float imageRatio = imageWidth / imageHeight;
  if (windowRatio > imageRatio) {
    // Example: a 1000 x 500 window (ratio 2) and a square image (ratio 1) give (1 - 1/2) / 2 *
    // 1000 = 250, so the image spans 250 to 750.
    const float margin = (1.0f - imageRatio / windowRatio) / 2.0f * windowWidth;
    rect.left = margin;
    rect.right = windowWidth - margin;
  } else if (windowRatio < imageRatio) {
    const float margin = (1.0f - windowRatio / imageRatio) / 2.0f * windowHeight;
    rect.top = margin;
    rect.bottom = windowHeight - margin;
  }
  return rect;
}
