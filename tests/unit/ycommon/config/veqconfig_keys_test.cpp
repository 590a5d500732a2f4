// The key table of the configuration store, through the store's entry points: every key it
// saves comes back from its file, and the administrator's list of keys matches it.
#include "config/veqconfig_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "config/veqconfig.h"
#include "files/dirs.h"
#include "log/ylog.h"
#include "test_util.h"

namespace {

using testutil::ReadFile;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInitEx(&g_ls, (testutil::Root() + "/test.log").c_str(), "VEQAgent", 1, 0);
    ConfigSetDefaults();
    data_ = AppDataDir();
  }
  std::string data_;
};

std::string Str(const char* key) {
  const char* v = ConfigGetValueStr(key);
  return v ? v : "(null)";
}

// Every key that ConfigSave keeps is written to its file and read back from it as it was set
// through its own option.
TEST_F(KeysTest, EverySavedKeyComesBackFromItsFile) {
  using veqconfig::File;
  using veqconfig::Values;
  std::vector<std::string> mainLines, autoLines;
  for (const veqconfig::Key& k : veqconfig::kKeys) {
    if (k.file != File::kMain && k.file != File::kAuto) continue;
    std::string value = "4321";  // numbers and ports
    if (std::holds_alternative<std::string Values::*>(k.field)) value = std::string("v-") + k.key;
    if (std::holds_alternative<bool Values::*>(k.field)) value = "yes";
    SetNameValue((std::string("-") + k.key).c_str(), value.c_str());
    if (value == "yes") value = "true";
    (k.file == File::kMain ? mainLines : autoLines).push_back(std::string(k.key) + "=" + value);
  }
  EXPECT_TRUE(ConfigSave());
  for (const std::string& line : mainLines)
    EXPECT_NE(ReadFile(data_ + "veq.conf").find(line + "\n"), std::string::npos) << line;
  for (const std::string& line : autoLines)
    EXPECT_NE(ReadFile(data_ + "veq_auto.conf").find(line + "\n"), std::string::npos) << line;

  // What a reset keeps must come from the file too.
  SetNameValue("-vequrl", "");
  SetNameValue("-weburl", "");
  ConfigReload();
  EXPECT_EQ(Str("host"), "v-host");
  EXPECT_EQ(Str("vequrl"), "v-vequrl");
  EXPECT_EQ(Str("pl"), "v-pl");
  EXPECT_EQ(ConfigGetValueInt("veqport"), 4321);
  EXPECT_EQ(ConfigGetValueInt("proxy-port"), 4321);
  EXPECT_EQ(ConfigGetValueBool("noreboot"), 1);
}

// The administrator's list of keys (docs/configuration.md) names every key an option or a file
// line sets, with each of its options, and no other key.
TEST(KeysDocs, DocumentedKeysAreTheTableKeys) {
  std::istringstream docs(ReadFile(std::string(TEST_SOURCE_DIR) + "/../docs/configuration.md"));
  std::map<std::string, std::string> rows;  // key -> its line in the table of keys
  bool inKeys = false;
  for (std::string line; std::getline(docs, line);) {
    if (line.rfind("## ", 0) == 0) inKeys = line == "## Keys";
    if (!inKeys || line.rfind("| `", 0) != 0) continue;
    size_t end = line.find('`', 3);
    if (end != std::string::npos) rows[line.substr(3, end - 3)] = line;
  }
  std::set<std::string> settable;
  for (const veqconfig::Key& k : veqconfig::kKeys) {
    if (k.kind == veqconfig::Kind::kFixed) continue;
    settable.insert(k.key);
    auto row = rows.find(k.key);
    ASSERT_NE(row, rows.end()) << k.key << " is not documented";
    std::vector<std::string> options = {std::string("-") + k.key};
    std::istringstream aliases(k.aliases);
    for (std::string alias; aliases >> alias;) options.push_back(alias);
    for (const std::string& option : options)
      EXPECT_NE(row->second.find("`" + option + "`"), std::string::npos) << option;
  }
  for (const auto& [key, line] : rows) EXPECT_TRUE(settable.count(key)) << key << " is no key";
}

}  // namespace
