/*
 * Decodes JPEGs at a reduced size through libjpeg's scaled DCT, and provides the helpers that pick
 * the reduction and check the file signature. decodeJpegScaled opens the file and passes it to an
 * internal decode. decode reads the header, picks the denominator with jpegScaleDenominator and
 * refuses pictures that would still be too large once reduced. It then decodes scanlines straight
 * into the caller's RGBA buffer. A libjpeg error longjmps back to decode's setjmp, so decode
 * returns false instead of the library exiting. Without libjpeg or its RGBA extension,
 * decodeJpegScaled is a stub that returns empty.
 */
#include "core/jpeg.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#if ORVEL_HAVE_LIBJPEG
#include <csetjmp>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#endif

namespace orvel::engine {

// Tries 8, then 4, then 2, and returns the first that still covers the target. For 4000 x 3000
// aimed at 200 x 150, 1/8 gives 500 x 375, so the result is 8. Aimed at 1000 x 750, 1/8 falls
// short and 1/4 gives exactly 1000 x 750, so the result is 4.
int jpegScaleDenominator(int width, int height, int targetWidth, int targetHeight) {
    if (width <= 0 || height <= 0) return 1;
    for (int d : {8, 4, 2}) {
        // libjpeg rounds a reduced size up.
        const int w = (width + d - 1) / d, h = (height + d - 1) / d;
        if (w >= targetWidth && h >= targetHeight) return d;
    }
    return 1;
}

// A file that cannot be opened, or holds fewer than three bytes, leaves the stream failed and
// gives false.
bool looksLikeJpeg(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char magic[3] = {};
    in.read(reinterpret_cast<char*>(magic), sizeof magic);
    return in && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
}

#if ORVEL_HAVE_LIBJPEG && defined(JCS_ALPHA_EXTENSIONS)
namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg expects error_exit never to return; jumping back to decode's setjmp replaces the
// default, which exits the process.
[[noreturn]] void onError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}
void onMessage(j_common_ptr) {}  // warnings of damaged files are not worth a log line each

// Kept free of objects with destructors between setjmp and any longjmp back to it; `out` lives
// in the caller.
bool decode(std::FILE* file, int maxWidth, int maxHeight, long long maxPixels,
            std::vector<unsigned char>* out, int* width, int* height, int* fullWidth,
            int* fullHeight, bool* tooLarge) {
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    errors.base.output_message = onMessage;
    // setjmp returns nonzero when onError jumps back: the decompressor is destroyed and the caller
    // gets false, possibly with *out partly filled.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    const int w = int(info.image_width), h = int(info.image_height);
    // The size the caller will end up with (fit inside, never enlarged), rounded up.
    const double fit =
        std::min({1.0, double(std::max(maxWidth, 1)) / w, double(std::max(maxHeight, 1)) / h});
    // For 6000 x 4000 into 300 x 300, fit = min(1, 0.05, 0.075) = 0.05, so the target is 300 x
    // 200. 1/8 gives 750 x 500, which covers it, so the denominator is 8.
    const int denominator = jpegScaleDenominator(w, h, int(w * fit + 0.5), int(h * fit + 0.5));
    info.scale_num = 1;
    info.scale_denom = unsigned(denominator);
    info.out_color_space = JCS_EXT_RGBA;
    info.dct_method = JDCT_IFAST;
    *fullWidth = w;
    *fullHeight = h;
    jpeg_calc_output_dimensions(&info);
    // The limit is checked on the reduced size, before any pixel memory is taken; *tooLarge tells
    // this case apart from a damaged file.
    if ((long long)info.output_width * info.output_height > maxPixels) {
        *tooLarge = true;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    const std::size_t stride = std::size_t(info.output_width) * 4;
    // If the allocation throws, the decompressor's own memory is released before the exception
    // continues.
    try {
        out->resize(stride * info.output_height);
    } catch (...) {
        jpeg_destroy_decompress(&info);
        throw;
    }
    // Each call writes one row in place, at stride times the current scanline.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    *width = int(info.output_width);
    *height = int(info.output_height);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

// The FILE is closed on every path, including an exception from decode. A file that cannot be
// opened returns empty and leaves *tooLarge untouched.
std::vector<unsigned char> decodeJpegScaled(const std::string& path, int maxWidth, int maxHeight,
                                            int* width, int* height, int* fullWidth,
                                            int* fullHeight, long long maxPixels, bool* tooLarge) {
    std::vector<unsigned char> out;
    bool refused = false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return out;
    bool ok = false;
    try {
        ok = decode(file, maxWidth, maxHeight, maxPixels, &out, width, height, fullWidth,
                    fullHeight, &refused);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    if (tooLarge) *tooLarge = refused;
    // A failed decode may have resized out, so it is emptied; empty keeps meaning failure.
    if (!ok) out.clear();
    return out;
}

#else

std::vector<unsigned char> decodeJpegScaled(const std::string&, int, int, int*, int*, int*, int*,
                                            long long, bool* tooLarge) {
    if (tooLarge) *tooLarge = false;
    return {};
}

#endif

}  // namespace orvel::engine
