// The program's rooms and who may include whom (docs/architecture.md): every
// #include of the program's sources points down or stays in its own room,
// image/ and flash/ do not include each other, the backends are reached only
// through the machine seam, and no files include each other in a circle.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// file (path from the source root) -> the project headers it includes
using IncludeMap = std::map<std::string, std::vector<std::string>>;

// The room of a program file, and its floor: a room may include its own files
// and those of lower floors. image/ and flash/ share a floor, so neither may
// include the other. The backends (platform/dos/, platform/virtual/) stand
// beside the C library on the seam; no other room includes them.
struct Room {
    std::string name;
    int floor;  // -1: not a file of the program
};

Room RoomOf(const std::string& path) {
    static const char* const seam[] = {"platform/machine.h", "platform/far_pointer.h",
                                       "platform/little_endian.h"};
    for (const char* s : seam)
        if (path == s) return {"platform seam", 0};
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    if (folder == "platform/libc/") return {"platform/libc", 1};
    if (folder == "platform/dos/") return {"platform/dos", 1};
    if (folder == "platform/virtual/") return {"platform/virtual", 1};
    if (folder == "platform/") return {"platform", 2};
    if (folder == "base/") return {"base", 3};
    if (folder == "image/") return {"image", 4};
    if (folder == "flash/") return {"flash", 4};
    if (folder == "driver/") return {"driver", 5};
    return {folder, -1};
}

bool IsBackend(const Room& r) { return r.name == "platform/dos" || r.name == "platform/virtual"; }

// A file and the header of the same name are one room of the circle search.
std::string Unit(const std::string& path) { return path.substr(0, path.find_last_of('.')); }

void FindCircles(const std::map<std::string, std::set<std::string>>& graph, std::vector<std::string>* faults) {
    std::map<std::string, int> state;  // 1: on the current path, 2: done
    std::vector<std::string> path;
    std::set<std::string> reported;
    std::function<void(const std::string&)> visit = [&](const std::string& u) {
        state[u] = 1;
        path.push_back(u);
        auto it = graph.find(u);
        if (it != graph.end()) {
            for (const std::string& v : it->second) {
                if (state[v] == 1) {
                    std::string circle;
                    for (auto p = std::find(path.begin(), path.end(), v); p != path.end(); ++p) circle += *p + " -> ";
                    if (reported.insert(v).second) faults->push_back("circle: " + circle + v);
                } else if (state[v] == 0) {
                    visit(v);
                }
            }
        }
        path.pop_back();
        state[u] = 2;
    };
    for (const auto& [u, edges] : graph)
        if (state[u] == 0) visit(u);
}

// One line per fault: an include that points up or sideways, one that reaches
// a backend or leaves the program, and every circle of files.
std::vector<std::string> LayerFaults(const IncludeMap& includes) {
    std::vector<std::string> faults;
    std::map<std::string, std::set<std::string>> graph;
    for (const auto& [file, headers] : includes) {
        const Room from = RoomOf(file);
        for (const std::string& header : headers) {
            const Room to = RoomOf(header);
            const std::string arrow = file + " -> " + header;
            if (to.floor < 0) {
                if (!(from.name == "platform/virtual" && header.rfind("vpc/", 0) == 0))
                    faults.push_back("outside the program: " + arrow);
                continue;
            }
            if (Unit(file) != Unit(header)) graph[Unit(file)].insert(Unit(header));
            if (to.name == from.name) continue;
            if (IsBackend(to))
                faults.push_back("a backend reached past the seam: " + arrow);
            else if (to.floor >= from.floor)
                faults.push_back((to.floor == from.floor ? "sideways: " : "up: ") + arrow);
        }
    }
    FindCircles(graph, &faults);
    return faults;
}

IncludeMap ReadProgramIncludes(const std::filesystem::path& root) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    IncludeMap map;
    for (const char* folder : {"base", "driver", "flash", "image", "platform"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".S")) continue;
            const std::string file = std::filesystem::relative(entry.path(), root).generic_string();
            std::vector<std::string>& headers = map[file];
            std::ifstream in(entry.path());
            std::string line;
            std::smatch m;
            while (std::getline(in, line))
                if (std::regex_search(line, m, include)) headers.push_back(m[1]);
        }
    }
    return map;
}

struct TreeCase {
    const char* name;
    IncludeMap includes;
    std::vector<std::string> faults;
};

const TreeCase kTrees[] = {
    {"DownwardsOnly",
     {{"driver/main.cpp", {"base/console.h", "image/chunk_scans.h", "flash/save_bios.h", "platform/machine.h"}},
      {"image/chunk_scans.cpp", {"image/chunk_scans.h", "base/update_state.h", "platform/little_endian.h"}},
      {"platform/libc/kstream.cpp", {"platform/libc/kstdio.h", "platform/machine.h"}},
      {"platform/virtual/machine_virtual.cpp", {"platform/machine.h", "vpc/pc.h"}}},
     {}},
    {"ImageIncludesFlash", {{"image/rom_acceptance.cpp", {"flash/service_discovery.h"}}},
     {"sideways: image/rom_acceptance.cpp -> flash/service_discovery.h"}},
    {"BaseIncludesTheTop", {{"base/console.cpp", {"driver/program_exit.h"}}},
     {"up: base/console.cpp -> driver/program_exit.h"}},
    {"PlatformIncludesBase", {{"platform/flat_mode.cpp", {"base/exit_program.h"}}},
     {"up: platform/flat_mode.cpp -> base/exit_program.h"}},
    {"LibraryIncludesThePlatformLayer", {{"platform/libc/kstream.cpp", {"platform/platform_layer.h"}}},
     {"up: platform/libc/kstream.cpp -> platform/platform_layer.h"}},
    {"BackendPastTheSeam", {{"driver/main.cpp", {"platform/virtual/virtual_machine.h"}}},
     {"a backend reached past the seam: driver/main.cpp -> platform/virtual/virtual_machine.h"}},
    {"ProgramIncludesTheVirtualPc", {{"flash/save_bios.cpp", {"vpc/flash_chip.h"}}},
     {"outside the program: flash/save_bios.cpp -> vpc/flash_chip.h"}},
    {"CircleInOneRoom",
     {{"flash/service_commands.cpp", {"flash/service_commands.h", "flash/service_discovery.h"}},
      {"flash/service_discovery.cpp", {"flash/service_discovery.h", "flash/service_commands.h"}}},
     {"circle: flash/service_commands -> flash/service_discovery -> flash/service_commands"}},
};

class LayerRule : public ::testing::TestWithParam<TreeCase> {};

TEST_P(LayerRule, NamesEveryFault) {
    EXPECT_EQ(LayerFaults(GetParam().includes), GetParam().faults);
}

INSTANTIATE_TEST_SUITE_P(Trees, LayerRule, ::testing::ValuesIn(kTrees),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramLayers, EveryIncludePointsDownAndNoFilesFormACircle) {
    const IncludeMap includes = ReadProgramIncludes(KOVDOS_SOURCE_DIR);
    ASSERT_GT(includes.count("driver/main.cpp"), 0u) << "the program's sources were not found";
    for (const std::string& fault : LayerFaults(includes)) ADD_FAILURE() << fault;
}

}  // namespace
