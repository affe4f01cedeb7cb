// SPDX-License-Identifier: MIT
// The plug-in's binary interface: exactly the 29 ExtIO names of the list in extio_exports.h, all
// resolvable by a host, and the Windows export file written from the same list.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extio_exports.h"
#include "plugin_harness.h"

namespace kelvra_test {
namespace {

// Straight from the list, not from anything made of it.
#define KELVRA_LISTED_NAME(result, name, parameters) #name,
const std::vector<std::string> kListedNames = {KELVRA_EXTIO_EXPORTS(KELVRA_LISTED_NAME)};
#undef KELVRA_LISTED_NAME

TEST(Exports, ModuleDefinesExactlyTheListedNames) {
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
    const std::set<std::string> expected(kListedNames.begin(), kListedNames.end());
    EXPECT_EQ(expected.size(), 29u);
    EXPECT_EQ(defined, expected);
}

// The .def file only links on Windows: here it is read against the list, name by name in order.
TEST(Exports, DefFileExportsTheListedNamesUndecorated) {
    std::ifstream def(KELVRA_EXPORTS_DEF);
    ASSERT_TRUE(def) << KELVRA_EXPORTS_DEF;
    std::string word;
    ASSERT_TRUE(def >> word && word == "LIBRARY");
    ASSERT_TRUE(def >> word && word == "ExtIO_Kelvra");
    ASSERT_TRUE(def >> word && word == "EXPORTS");
    std::vector<std::string> exported;
    while (def >> word)
        exported.push_back(word);
    EXPECT_EQ(exported, kListedNames);
}

TEST(Exports, HostResolvesEveryExport) {
    PluginApi api;
    std::string error;
    ASSERT_TRUE(load_plugin(&api, &error)) << error;
    EXPECT_EQ(api.GetStatus(), 0);
}

}  // namespace
}  // namespace kelvra_test
