// Surface pixels and depth values to and from binary buffers: installs the
// buffer table's surface hooks over the graphics layer. Main thread only.
#pragma once

void SurfaceTransfer_Install();
