// Generates a prepared batch (images/, thumb/, videos/) with ImageMagick and ffmpeg.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvel::sim {

struct BatchOptions {
    std::filesystem::path out;
    int pictures = 6;
    int videos = 2;
    int width = 1280;
    int height = 960;
    bool unicode = false;  // every second picture gets a Chinese name
};

// Runs a program found on PATH with the given argv, never through a shell; returns its exit
// status, or -1 when it could not be started. Standard output is discarded.
int runTool(const std::vector<std::string>& argv);

// Picture names the batch will hold in images/ (covers included), in creation order.
std::vector<std::string> batchPictureNames(const BatchOptions& options);

// Builds the batch; on failure returns false with a message naming the step that failed.
bool generateBatch(const BatchOptions& options, std::string& error);

}  // namespace orvel::sim
