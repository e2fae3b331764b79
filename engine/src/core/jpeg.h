// JPEG decoding at reduced size. A 12-megapixel photo shown as a 200-pixel tile needs a fraction
// of its DCT coefficients: libjpeg's scaled decoding (1/2, 1/4, 1/8) skips most of the inverse
// transform and upsampling, which is most of the cost of a full decode.
#pragma once

#include <string>
#include <vector>

namespace orvel::engine {

// The most pixels a picture is decoded into at once (4 bytes each): a folder may hold a
// 30000 x 30000 picture, or a header that claims one, and the workers must not die of it.
inline constexpr long long kMaxDecodePixels = 50'000'000;

// The largest power-of-two reduction (1, 2, 4 or 8) of a width x height picture that still
// covers targetWidth x targetHeight, so the final resize only ever shrinks.
int jpegScaleDenominator(int width, int height, int targetWidth, int targetHeight);

// True when the file starts like a JPEG (SOI marker).
bool looksLikeJpeg(const std::string& path);

// Decodes a JPEG to RGBA at the reduction that covers maxWidth x maxHeight with the proportions
// kept (see jpegScaleDenominator). Empty when the library is not built in or the file cannot be
// read this way; the caller falls back to its general decoder. *fullWidth/*fullHeight receive the
// picture's own size. A picture that would still hold more than `maxPixels` once reduced is not
// decoded: empty, with *tooLarge set.
std::vector<unsigned char> decodeJpegScaled(const std::string& path, int maxWidth, int maxHeight,
                                            int* width, int* height, int* fullWidth,
                                            int* fullHeight, long long maxPixels = kMaxDecodePixels,
                                            bool* tooLarge = nullptr);

}  // namespace orvel::engine
