// Draws the application icon and writes it as a Windows .ico: 256x256 at 32 bits stored as PNG,
// and 48, 32 and 16 pixels each at 4, 8 and 32 bits; or as one PNG of a given size, for the
// desktop's icon theme, from the same drawing. Runs on the build machine, so no picture file
// lives in the repository.
// Usage: make_icon OUTPUT.ico | make_icon --png SIZE OUTPUT.png
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

using Bytes = std::vector<uint8_t>;

// The drawing, in unit coordinates (0..1, y down): a yellow rounded tile holding a dark
// upload arrow over a tray.
bool insideRoundedTile(double x, double y) {
    // Rounded rectangle: clamp the point into the inner rectangle shrunk by the radius, then test
    // its distance to that clamped point. For (0.05, 0.05), the clamped point is (0.26, 0.26), the
    // squared distance is 0.0882 and radius² is 0.0484, so the point is outside the corner.
    const double margin = 0.04, radius = 0.22;
    const double lo = margin + radius, hi = 1.0 - margin - radius;
    const double cx = std::clamp(x, lo, hi), cy = std::clamp(y, lo, hi);
    return x >= margin && x <= 1 - margin && y >= margin && y <= 1 - margin &&
           (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool insideArrow(double x, double y) {
    const bool shaft = x >= 0.43 && x <= 0.57 && y >= 0.40 && y <= 0.70;
    // Head: apex (0.5, 0.18), base y = 0.46 from x = 0.25 to 0.75.
    const bool head = y >= 0.18 && y <= 0.46 && std::fabs(x - 0.5) <= (y - 0.18) / 0.28 * 0.25;
    const bool tray = x >= 0.24 && x <= 0.76 && y >= 0.76 && y <= 0.84;
    return shaft || head || tray;
}

std::vector<Rgba> draw(int size) {
    // Each pixel is sampled on a 4x4 grid of sub-pixel centres, 16 samples in all.
    constexpr int kSamples = 4;
    std::vector<Rgba> pixels(static_cast<size_t>(size) * size);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) / size;
                    const double y = (py + (sy + 0.5) / kSamples) / size;
                    if (!insideRoundedTile(x, y)) continue;
                    // a counts the samples inside the tile; colour is summed only over those
                    // samples, so edge pixels keep full colour and only their alpha drops.
                    a += 1;
                    if (insideArrow(x, y)) {
                        r += 0x33, g += 0x2b, b += 0x1a;
                    } else {
                        r += 0xff, g += 0xce, b += 0x42;
                    }
                }
            }
            Rgba& out = pixels[static_cast<size_t>(py) * size + px];
            if (a == 0) {
                out = {0, 0, 0, 0};
            } else {
                // Colour is the mean over covered samples; alpha is coverage scaled to 255. Eight
                // covered samples give 8*255/16 + 0.5 = 128.
                out = {static_cast<uint8_t>(r / a + 0.5), static_cast<uint8_t>(g / a + 0.5),
                       static_cast<uint8_t>(b / a + 0.5),
                       static_cast<uint8_t>(a * 255 / (kSamples * kSamples) + 0.5)};
            }
        }
    }
    return pixels;
}

void put16(Bytes& out, uint32_t v) {
    // Little-endian writers for the .ico and bitmap fields; put32be writes PNG's big-endian
    // fields.
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
}
void put32(Bytes& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
void put32be(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((v >> shift) & 0xff);
}

uint32_t crc32(const uint8_t* data, size_t length) {
    // The table is built once, on the first call, and feeds the standard table-driven CRC-32 that
    // PNG chunks carry.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void pngChunk(Bytes& out, const char* type, const Bytes& body) {
    put32be(out, static_cast<uint32_t>(body.size()));
    // The CRC covers the four type bytes and the body but not the length, so it starts after the
    // length field.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32be(out, crc32(out.data() + start, out.size() - start));
}

// A PNG with stored (uncompressed) deflate blocks: small code, and the size does not matter.
Bytes encodePng(const std::vector<Rgba>& pixels, int size) {
    Bytes raw;
    for (int y = 0; y < size; ++y) {
        // Each scanline starts with its filter-type byte, so a row is 1 + 4*size bytes.
        raw.push_back(0);  // filter: none
        for (int x = 0; x < size; ++x) {
            const Rgba& p = pixels[static_cast<size_t>(y) * size + x];
            raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
        }
    }
    Bytes zlib{0x78, 0x01};
    // Stored deflate blocks hold at most 65535 bytes; only the last has its final bit set. A
    // 256-pixel image has 256*1025 = 262400 raw bytes, giving four full blocks and one of 260
    // bytes.
    for (size_t offset = 0; offset < raw.size();) {
        const size_t length = std::min<size_t>(65535, raw.size() - offset);
        zlib.push_back(offset + length == raw.size() ? 1 : 0);
        put16(zlib, static_cast<uint32_t>(length));
        // A stored block's length is followed by its ones' complement.
        put16(zlib, static_cast<uint32_t>(~length & 0xffff));
        zlib.insert(zlib.end(), raw.begin() + offset, raw.begin() + offset + length);
        offset += length;
    }
    // The zlib stream ends with the Adler-32 checksum of the uncompressed bytes, written
    // big-endian.
    uint32_t s1 = 1, s2 = 0;
    for (uint8_t byte : raw) {
        s1 = (s1 + byte) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    put32be(zlib, (s2 << 16) | s1);

    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    put32be(header, size);
    put32be(header, size);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", zlib);
    pngChunk(png, "IEND", {});
    return png;
}

std::vector<Rgba> palette(int bits) {
    // The 16 standard colours first, then (for 8 bits) a 6x6x6 cube and a grey ramp.
    static const Rgba standard[16] = {
        {0, 0, 0, 0},       {128, 0, 0, 0},   {0, 128, 0, 0},   {128, 128, 0, 0},
        {0, 0, 128, 0},     {128, 0, 128, 0}, {0, 128, 128, 0}, {192, 192, 192, 0},
        {128, 128, 128, 0}, {255, 0, 0, 0},   {0, 255, 0, 0},   {255, 255, 0, 0},
        {0, 0, 255, 0},     {255, 0, 255, 0}, {0, 255, 255, 0}, {255, 255, 255, 0}};
    std::vector<Rgba> colours(standard, standard + 16);
    if (bits == 8) {
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b)
                    colours.push_back({static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51),
                                       static_cast<uint8_t>(b * 51), 0});
        // 16 standard colours plus 216 cube entries leave 24 grey steps to fill 256 slots, from 8
        // up to 238.
        for (int i = 0; colours.size() < 256; ++i) {
            const auto v = static_cast<uint8_t>(8 + i * 10);
            colours.push_back({v, v, v, 0});
        }
    }
    return colours;
}

// Picks the entry with the smallest squared RGB distance, ignoring alpha; on a tie the lower index
// wins.
size_t nearest(const std::vector<Rgba>& colours, const Rgba& p) {
    size_t best = 0;
    long bestDistance = -1;
    for (size_t i = 0; i < colours.size(); ++i) {
        const long dr = colours[i].r - p.r, dg = colours[i].g - p.g, db = colours[i].b - p.b;
        const long distance = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

// A classic icon image: BITMAPINFOHEADER (double height), palette, colour rows and the
// transparency mask, both bottom-up with rows padded to 4 bytes.
Bytes encodeBitmap(const std::vector<Rgba>& pixels, int size, int bits) {
    const std::vector<Rgba> colours = bits == 32 ? std::vector<Rgba>{} : palette(bits);
    // Rows are padded to 4 bytes. For size 48 at 4 bits, 192 bits round up to 24 bytes; the 1-bit
    // mask row takes 8 bytes.
    const size_t colourRow = ((static_cast<size_t>(size) * bits + 31) / 32) * 4;
    const size_t maskRow = ((static_cast<size_t>(size) + 31) / 32) * 4;

    Bytes out;
    put32(out, 40);
    put32(out, size);
    // The height field counts the colour rows and the mask rows together, so it is twice the image
    // height.
    put32(out, size * 2);
    put16(out, 1);
    put16(out, bits);
    put32(out, 0);
    put32(out, static_cast<uint32_t>((colourRow + maskRow) * size));
    put32(out, 0);
    put32(out, 0);
    put32(out, static_cast<uint32_t>(colours.size()));
    put32(out, 0);
    for (const Rgba& c : colours) out.insert(out.end(), {c.b, c.g, c.r, 0});

    for (int y = size - 1; y >= 0; --y) {
        Bytes row(colourRow, 0);
        for (int x = 0; x < size; ++x) {
            const Rgba& p = pixels[static_cast<size_t>(y) * size + x];
            if (bits == 32) {
                std::copy_n(std::array<uint8_t, 4>{p.b, p.g, p.r, p.a}.begin(), 4, &row[x * 4]);
            } else if (p.a >= 128) {
                const auto index = static_cast<uint8_t>(nearest(colours, p));
                if (bits == 8) {
                    row[x] = index;
                } else {
                    // At 4 bits the even x goes in the high nibble and the odd x in the low one.
                    row[x / 2] |= (x % 2 == 0) ? index << 4 : index;
                }
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(maskRow, 0);
        for (int x = 0; x < size; ++x) {
            if (pixels[static_cast<size_t>(y) * size + x].a < 128) {
                // The mask's most significant bit is the leftmost pixel; a set bit marks a
                // transparent pixel.
                row[x / 8] |= 0x80 >> (x % 8);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

bool writeFile(const char* path, const Bytes& bytes) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
        std::perror(path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--png") {
        char* end = nullptr;
        const long size = std::strtol(argv[2], &end, 10);
        // strtol must consume the whole argument, so "32px" or an empty string is refused, as is
        // any size outside 1 to 1024.
        if (end == argv[2] || *end != '\0' || size < 1 || size > 1024) {
            std::fprintf(stderr, "make_icon: size must be 1 to 1024 pixels\n");
            return 2;
        }
        return writeFile(argv[3], encodePng(draw(int(size)), int(size))) ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUTPUT.ico | make_icon --png SIZE OUTPUT.png\n");
        return 2;
    }
    struct Image {
        int size;
        int bits;
    };
    // The 256-pixel entry is the only one written as PNG; all others are bitmaps in the depth
    // given here.
    const Image images[] = {{256, 32}, {48, 32}, {48, 8},  {48, 4}, {32, 32},
                            {32, 8},   {32, 4},  {16, 32}, {16, 8}, {16, 4}};
    std::vector<Bytes> bodies;
    for (const Image& image : images) {
        const std::vector<Rgba> pixels = draw(image.size);
        bodies.push_back(image.size == 256 ? encodePng(pixels, image.size)
                                           : encodeBitmap(pixels, image.size, image.bits));
    }

    Bytes file;
    const uint16_t count = static_cast<uint16_t>(std::size(images));
    put16(file, 0);
    put16(file, 1);
    put16(file, count);
    // The image data begins after the 6-byte header and one 16-byte directory entry per image: 6 +
    // 16*10 = 166.
    uint32_t offset = 6 + 16u * count;
    for (size_t i = 0; i < std::size(images); ++i) {
        // A width or height byte of 0 stands for 256, which does not fit in one byte.
        file.push_back(images[i].size == 256 ? 0 : static_cast<uint8_t>(images[i].size));
        file.push_back(images[i].size == 256 ? 0 : static_cast<uint8_t>(images[i].size));
        // Only 4-bit images declare a palette size, 16; the other depths write 0.
        file.push_back(images[i].bits == 4 ? 16 : 0);
        file.push_back(0);
        put16(file, 1);
        put16(file, images[i].bits);
        put32(file, static_cast<uint32_t>(bodies[i].size()));
        put32(file, offset);
        offset += static_cast<uint32_t>(bodies[i].size());
    }
    for (const Bytes& body : bodies) file.insert(file.end(), body.begin(), body.end());

    return writeFile(argv[1], file) ? 0 : 1;
}
