// What a frame of the upload screen costs the Windows view's CPU rasteriser, at 1280 x 720: a
// title bar, the device card, buttons, a progress bar and a grid of 24 picture tiles, with Latin
// and Chinese text. The reference from the same run is clearing the frame alone (the least any
// software presentation does per frame).
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/theme.h"
#include "platform/cpu_raster.h"

using namespace orvel::engine;
using Clock = std::chrono::steady_clock;

namespace {

// The display size, and also the row stride of the target in pixels.
constexpr int kWidth = 1280, kHeight = 720;

// Returns the first path that exists, or null if none does.
const char* firstExisting(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (std::filesystem::exists(p)) return p;
    return nullptr;
}

// Loads the Latin font at 16 px, or ImGui's built-in font if that file is absent. The CJK font is
// merged into it, so the Chinese strings draw from one font. Without the CJK file, those glyphs
// are missing from the atlas.
void loadFonts(ImGuiIO& io) {
    const char* latin =
        firstExisting({"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"});
    const char* cjk = firstExisting({"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
    ImFontConfig config;
    config.OversampleH = 2;
    config.PixelSnapH = true;
    if (latin)
        io.Fonts->AddFontFromFileTTF(latin, 16, &config);
    else
        io.Fonts->AddFontDefault();
    if (cjk) {
        ImFontConfig merge;
        merge.MergeMode = true;
        io.Fonts->AddFontFromFileTTF(cjk, 16, &merge,
                                     io.Fonts->GetGlyphRangesChineseSimplifiedCommon());
    }
}

// Everything is placed at fixed screen coordinates. Text and cards go straight onto the window
// draw list; widgets are placed by moving the cursor first.
void buildScreen(ImTextureID tile, float progress) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
    ImGui::Begin("screen", nullptr, ImGuiWindowFlags_NoDecoration);
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(ImVec2(0, 0), ImVec2(kWidth, 56), IM_COL32(255, 255, 255, 255));
    d->AddText(ImVec2(24, 18), IM_COL32(0, 0, 0, 255), "Orvel 上传工具");
    d->AddRectFilled(ImVec2(24, 72), ImVec2(420, 300), IM_COL32(255, 255, 255, 255), 12);
    d->AddText(ImVec2(44, 92), IM_COL32(0, 0, 0, 255), "设备 WIN-DEVICE-01");
    d->AddText(ImVec2(44, 116), IM_COL32(0x99, 0x99, 0x99, 255), "192.168.1.23  已连接");
    ImGui::SetCursorScreenPos(ImVec2(44, 150));
    // Static, because InputText edits the buffer in place and it must keep its contents from frame
    // to frame.
    static char code[32] = "135790";
    ImGui::SetNextItemWidth(340);
    ImGui::InputText("邀请码", code, sizeof code);
    ImGui::SetCursorScreenPos(ImVec2(44, 200));
    ImGui::Button("选择文件", ImVec2(160, 40));
    ImGui::SameLine();
    ImGui::Button("上传", ImVec2(160, 40));
    ImGui::SetCursorScreenPos(ImVec2(44, 256));
    ImGui::ProgressBar(progress, ImVec2(340, 12), "");
    d->AddText(ImVec2(44, 274), IM_COL32(0, 0, 0, 255), "照片_12.jpg  3/24  1.2 MiB/s");
    ImGui::SetCursorScreenPos(ImVec2(440, 72));
    ImGui::BeginChild("grid", ImVec2(816, 624), false);
    for (int i = 0; i < 24; ++i) {
        // Every index except multiples of 6 joins the line before it, so the 24 tiles form 4 rows
        // of 6 tiles, each 124 px.
        if (i % 6) ImGui::SameLine();
        ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Image(tile, ImVec2(124, 124));
        ImGui::GetWindowDrawList()->AddRect(at, ImVec2(at.x + 124, at.y + 124),
                                            IM_COL32(0, 0, 0, 40), 6, 0, 1.5f);
    }
    ImGui::EndChild();
    ImGui::End();
}

// Sorts in place and takes the upper middle sample: with 280 samples, that is index 140.
double medianMs(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    // Lets ImGui give draw commands a vertex offset, so a large list is not split at 16-bit index
    // limits.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    loadFonts(io);
    applyStyle(1.0f);  // the engine's own theme: opaque backgrounds, rounded frames
    CpuRasteriser raster;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // The font atlas is copied into texture 1, and the atlas is tagged with ID 1, so ImGui's text
    // commands refer to the texture that the rasteriser holds.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    TextureUpdate font{TextureUpdate::Kind::create, 1, w, h,
                       std::vector<unsigned char>(pixels, pixels + std::size_t(w) * h * 4)};
    raster.apply(font);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t(1)));
    // A 160 x 160 opaque tile, texture 2, with a pattern of (i * 7) & 255 in its colour bytes. It
    // is drawn at 124 px, so it is sampled scaled down.
    TextureUpdate tile{TextureUpdate::Kind::create, 2, 160, 160,
                       std::vector<unsigned char>(160 * 160 * 4)};
    for (std::size_t i = 0; i < tile.rgba.size(); ++i)
        tile.rgba[i] = (i % 4 == 3) ? 255 : (i * 7) & 255;
    raster.apply(tile);

    std::vector<std::uint32_t> target(std::size_t(kWidth) * kHeight);
    // No draw lists, only a size and a clear colour: the cost of clearing alone.
    FrameSnapshot clearOnly;
    clearOnly.displaySize = io.DisplaySize;
    clearOnly.clearColour = IM_COL32(0xF6, 0xF6, 0xF8, 0xFF);
    std::vector<double> rasterMs, clearMs;
    std::size_t vertices = 0;
    for (int i = 0; i < 300; ++i) {
        io.DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        // The progress value cycles from 0 to 0.99 over each 100 frames, so the bar's length
        // varies.
        buildScreen(reinterpret_cast<ImTextureID>(std::uintptr_t(2)), float(i % 100) / 100);
        ImGui::Render();
        ImDrawData* data = ImGui::GetDrawData();
        FrameSnapshot frame;
        frame.displaySize = data->DisplaySize;
        frame.clearColour = clearOnly.clearColour;
        for (int l = 0; l < data->CmdListsCount; ++l)
            frame.lists.emplace_back(data->CmdLists[l]->CloneOutput());
        vertices = std::size_t(data->TotalVtxCount);
        auto t0 = Clock::now();
        raster.render(frame, RasterTarget{target.data(), kWidth, kHeight, kWidth});
        auto t1 = Clock::now();
        raster.render(clearOnly, RasterTarget{target.data(), kWidth, kHeight, kWidth});
        auto t2 = Clock::now();
        // The first 20 frames are dropped, leaving 280 samples of each kind.
        if (i >= 20) {  // warm caches and the font atlas first
            rasterMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            clearMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
    }
    const double r = medianMs(rasterMs), c = medianMs(clearMs);
    std::printf("cpu raster, upload screen %dx%d (%zu vertices): %.2f ms per frame (median)\n",
                kWidth, kHeight, vertices, r);
    // The ratio is frame time over clear time: for example, 6 ms against 1.5 ms prints 4.0.
    std::printf("  reference, clearing the frame alone:           %.2f ms  ratio %.1f\n", c, r / c);
    ImGui::DestroyContext();
    return 0;
}
