// The build refuses an include against the direction of the layers (each layer's include root
// holds only itself and the layers below). This also catches what an include root cannot: a
// relative path that climbs into another folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kLayers = {"base",      "net", "kernel", "search",
                                          "downloads", "tv",  "agent"};

int rank_of(const std::string& layer) {
    auto it = std::find(kLayers.begin(), kLayers.end(), layer);
    return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
}

}  // namespace

TEST(Layers, EveryCoreFileIncludesOnlyItsOwnLayerAndThoseBelow) {
    const fs::path core = fs::path(VELTRIN_SOURCE_DIR) / "src" / "core";
    const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(core)) {
        if (!entry.is_regular_file()) continue;
        const auto rel = fs::relative(entry.path(), core);
        const std::string layer = rel.begin()->string();
        const int own = rank_of(layer);
        ASSERT_GE(own, 0) << "a folder that is not a layer: " << rel;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[1];
            SCOPED_TRACE(rel.string() + ": " + line);
            EXPECT_EQ(target.find(".."), std::string::npos) << "a relative include";
            ASSERT_TRUE(target.starts_with("core/")) << "outside the core";
            const std::string to = fs::path(target).begin()->string() == "core"
                                       ? (++fs::path(target).begin())->string()
                                       : "";
            EXPECT_LE(rank_of(to), own) << "an include against the direction of the layers";
            EXPECT_GE(rank_of(to), 0);
        }
    }
    EXPECT_GT(files, 20);
}
