// GIF images (glimt/imageio).
#include "lazylib/lazylib.h"

// Sends giflib's decoding and error-text calls through entries that are resolved on first call.
VORLAN_LAZY_LIBRARY(gif, "libgif.so.7")
VORLAN_LAZY_FUNCTION(gif, DGifCloseFile)
VORLAN_LAZY_FUNCTION(gif, DGifOpen)
VORLAN_LAZY_FUNCTION(gif, DGifSavedExtensionToGCB)
VORLAN_LAZY_FUNCTION(gif, DGifSlurp)
VORLAN_LAZY_FUNCTION(gif, GifErrorString)
