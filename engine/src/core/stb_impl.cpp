// stb_image and stb_image_resize, built into the engine where no stb library is installed (the
// Windows build). File names are UTF-8, as everywhere in the engine.
#define STBI_WINDOWS_UTF8
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_resize.h>
