// The plug-in's binary interface: exactly the 29 ExtIO names, all resolvable by a host.
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_harness.h"

namespace kelvra_test {
namespace {

TEST(Exports, ModuleDefinesExactlyTheExtIONames) {
    const std::string command = std::string(KELVRA_NM) + " -D --defined-only " + plugin_path();
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) {
            defined.insert(name);
            EXPECT_EQ(type, "T") << name;
        }
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    const std::set<std::string> expected(export_names().begin(), export_names().end());
    EXPECT_EQ(expected.size(), 29u);
    EXPECT_EQ(defined, expected);
}

TEST(Exports, HostResolvesEveryExport) {
    PluginApi api;
    std::string error;
    ASSERT_TRUE(load_plugin(&api, &error)) << error;
    EXPECT_EQ(api.GetStatus(), 0);
}

}  // namespace
}  // namespace kelvra_test
