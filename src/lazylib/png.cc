// PNG images (glimt/imageio, computeruse, tools/browser).
#include "lazylib/lazylib.h"

// Sends libpng's simplified image calls and its signature check through entries that open the
// library on first call.
VORLAN_LAZY_LIBRARY(png, "libpng16.so.16")
VORLAN_LAZY_FUNCTION(png, png_image_begin_read_from_file)
VORLAN_LAZY_FUNCTION(png, png_image_begin_read_from_memory)
VORLAN_LAZY_FUNCTION(png, png_image_finish_read)
VORLAN_LAZY_FUNCTION(png, png_image_free)
VORLAN_LAZY_FUNCTION(png, png_image_write_to_stdio)
VORLAN_LAZY_FUNCTION(png, png_sig_cmp)
