// A stand-in application module for the engine's tests. It draws known shapes at known places
// and reports what happens to it as lines appended to the file named by --out=FILE.
//   --scenario=picker   asks for a folder at start
//   --scenario=plugins  calls the permissions and network plug-ins at start
//   --image=PATH        draws PATH (downscaled to 64x64) at (40,200) once it is decoded
//   --scenario=text     a focused text field at (40,300); reports "text:CONTENT" on change
//   --scenario=looks    a title bar with a tooltip button at the right edge, and a message bar
//                       with a long path
//   --scenario=drop     reports "dropped:PATH" for every dropped path, then "drops:COUNT"
//   --scenario=scroll   a grid of 4 x 200 coloured 80-pixel tiles, 90 apart, in the engine's
//                       scroll area at (40,160), 400 x 300; reports "grid:X,Y" (where the first
//                       tile's corner is) whenever it moves
//   --gate=PATH         the entry returns (and frames start) only once PATH exists (at most 30 s)
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel/app_host.h"
#include "orvel/widgets.h"

namespace {

// Tile i's colour (the scroll scenario); the GUI test works it out the same way.
ImU32 tileColour(int i) {
    return IM_COL32((i * 67) % 200 + 40, (i * 151) % 200 + 40, (i * 29) % 200 + 40, 255);
}

struct Module {
    orvel::AppHost* host = nullptr;
    std::string out, scenario, image;
    bool firstFrame = true;
    bool imageReported = false;
    char text[256] = {};
    std::string reportedText;
    bool textFocused = false;
    std::string gridAt;

    void report(const std::string& line) const {
        std::ofstream file(out, std::ios::app);
        file << line << '\n';
    }

    void scrollGrid() {
        ImGui::SetCursorScreenPos(ImVec2(40, 160));
        orvel::ui::beginScrollArea("##grid", ImVec2(400, 300));
        ImDrawList* list = ImGui::GetWindowDrawList();
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        ImGuiListClipper clipper;
        clipper.Begin(200, 90);
        while (clipper.Step())
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const float y = origin.y + float(row) * 90;
                for (int col = 0; col < 4; ++col) {
                    const ImVec2 min(origin.x + float(col) * 90, y);
                    list->AddRectFilled(min, ImVec2(min.x + 80, min.y + 80),
                                        tileColour(row * 4 + col), 6);
                }
                ImGui::SetCursorScreenPos(ImVec2(origin.x, y));
                ImGui::Dummy(ImVec2(80, 80));
            }
        clipper.End();
        orvel::ui::endScrollArea();
        const std::string at =
            "grid:" + std::to_string(int(origin.x)) + "," + std::to_string(int(origin.y));
        if (at != gridAt) report(at);
        gridAt = at;
    }

    void frame() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("test", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddRectFilled(ImVec2(40, 40), ImVec2(240, 140), IM_COL32(255, 0, 0, 255));
        ImGui::SetCursorScreenPos(ImVec2(300, 40));
        if (ImGui::InvisibleButton("target", ImVec2(200, 100))) report("clicked");
        list->AddRectFilled(ImVec2(300, 40), ImVec2(500, 140), IM_COL32(0, 0, 255, 255));
        if (!image.empty()) {
            ImTextureID texture = host->image(image, 64, 64);
            if (texture) {
                list->AddImage(texture, ImVec2(40, 200), ImVec2(104, 264));
                if (!imageReported) report("image-ready");
                imageReported = true;
            }
        }
        if (scenario == "looks") {
            ImGui::SetCursorScreenPos(ImVec2(0, 0));
            orvel::ui::titleBar("文件上传", orvel::icons::logout, "断开连接");
        }
        if (scenario == "text") {
            ImGui::SetCursorScreenPos(ImVec2(40, 300));
            if (!textFocused) ImGui::SetKeyboardFocusHere();
            textFocused = true;
            ImGui::SetNextItemWidth(300);
            ImGui::InputText("##text", text, sizeof text);
            if (reportedText != text) {
                reportedText = text;
                report("text:" + reportedText);
            }
        }
        if (scenario == "scroll") scrollGrid();
        ImGui::End();
        if (firstFrame) report("frame");
        firstFrame = false;
    }
};

Module gModule;

}  // namespace

extern "C" void orvel_app_main(orvel::AppHost* host) {
    gModule.host = host;
    for (const auto& a : host->arguments()) {
        if (a.rfind("--out=", 0) == 0) gModule.out = a.substr(6);
        if (a.rfind("--scenario=", 0) == 0) gModule.scenario = a.substr(11);
        if (a.rfind("--image=", 0) == 0) gModule.image = a.substr(8);
        if (a.rfind("--gate=", 0) == 0) {
            const std::filesystem::path gate = a.substr(7);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            gModule.report("gate-waiting");
            while (!std::filesystem::exists(gate) && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    gModule.report("entry");
    host->setLogSink([](bool isError, const std::string& text) {
        gModule.report(std::string(isError ? "log-error:" : "log:") + text);
    });
    host->setFrameBuilder([] { gModule.frame(); });
    if (gModule.scenario == "picker")
        host->pickFolder([](std::optional<std::string> path) {
            gModule.report("picked:" + path.value_or("<none>"));
        });
    if (gModule.scenario == "drop")
        host->setDropHandler([](std::vector<std::string> paths) {
            for (const auto& p : paths) gModule.report("dropped:" + p);
            gModule.report("drops:" + std::to_string(paths.size()));
        });
    if (gModule.scenario == "looks") {
        std::string path = "/home/user/照片";
        for (int i = 0; i < 30; ++i) path += "/folder_" + std::to_string(i);
        host->showMessageBar("跳过 " + path + "/IMG_0001.jpg", std::chrono::seconds(600));
    }
    if (gModule.scenario == "plugins") {
        host->invokePlugin("orvel.permissions", "check", "storage",
                           [](std::optional<std::string> a) {
                               gModule.report("permission:" + a.value_or("<none>"));
                           });
        host->invokePlugin("orvel.network_info", "addresses", "", [](std::optional<std::string> a) {
            gModule.report("network:" + a.value_or("<none>"));
        });
        host->invokePlugin("orvel.nothing", "x", "", [](std::optional<std::string> a) {
            gModule.report("unknown:" + a.value_or("<none>"));
        });
    }
}
