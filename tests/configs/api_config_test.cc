/*
 * Checks how the API settings in api_index.yaml are loaded, validated and saved. Tests that need a
 * file put it in a fresh temporary directory and hand that directory to LoadAPIConfig; others pass
 * text to ParseAPIConfig or call Init on a config built in memory. Saving is checked from both
 * ends: first the text and mode of the written file, then a load of it that must give back equal
 * fields.
 */
#include "configs/api_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.h"

namespace tarsk::configs {
namespace {

using test_support::TempDir;

// The stream is a temporary, so it is flushed and closed when the statement ends and a load right
// after sees the whole text.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Read(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

TEST(APIConfigTest, LoadValidatesInOrder) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // empty: loads
  };
  // Rows with more than one fault pin the order of the checks. "nothing but secret" lacks both
  // endpoints and node id and must report the endpoints; the disableUpdate row also lacks node id
  // and secret, yet its type error wins. Type errors come without the "init error: " prefix that
  // the missing-field errors carry.
  const Case cases[] = {
      {"complete", "rpc.endpoints: [http://127.0.0.1:8001]\nnodeId: n1\nsecret: s1\n", ""},
      {"no node id", "rpc.endpoints: [http://127.0.0.1:8001]\nsecret: s1\n",
       "init error: 'nodeId' required"},
      {"empty node id", "rpc.endpoints: [http://a:1]\nnodeId: \"\"\nsecret: s1\n",
       "init error: 'nodeId' required"},
      {"nothing but secret", "secret: s1\n", "init error: no valid 'rpc.endpoints'"},
      {"no secret", "rpc.endpoints: [http://a:1]\nnodeId: n1\n", "init error: 'secret' required"},
      {"empty file", "", "init error: no valid 'rpc.endpoints'"},
      {"nested rpc mapping is not the flat key",
       "rpc:\n  endpoints: [http://a:1]\nnodeId: n1\nsecret: s1\n",
       "init error: no valid 'rpc.endpoints'"},
      {"endpoints not a list", "rpc.endpoints: http://a:1\nnodeId: n1\nsecret: s1\n",
       "invalid 'rpc.endpoints': expected a sequence of strings"},
      {"disableUpdate not a bool", "rpc.disableUpdate: maybe\nrpc.endpoints: [http://a:1]\n",
       "invalid 'rpc.disableUpdate': expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Write(dir.File("api_index.yaml"), c.yaml);
    auto config = LoadAPIConfig(dir.path());
    if (*c.error == '\0') {
      EXPECT_TRUE(config.ok()) << config.error().message();
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

// Fills one field at a time, so each call to Init gets exactly one check further. Called directly,
// Init gives the message without the prefix seen when loading a file.
TEST(APIConfigTest, InitGivesTheBareMessages) {
  APIConfig config;
  EXPECT_EQ(config.Init().message(), "no valid 'rpc.endpoints'");
  config.RPCEndpoints = {"http://a:1"};
  EXPECT_EQ(config.Init().message(), "'nodeId' required");
  config.NodeId = "n";
  EXPECT_EQ(config.Init().message(), "'secret' required");
  config.Secret = "s";
  EXPECT_TRUE(config.Init().ok());
}

TEST(APIConfigTest, MissingFileAndBrokenYaml) {
  TempDir dir;
  // The directory is still empty here, so this load has to come before the file is written below.
  auto missing = LoadAPIConfig(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no config file 'api_index.yaml' found");

  Write(dir.File("api_index.yaml"), "rpc.endpoints: [unclosed\n");
  auto broken = LoadAPIConfig(dir.path());
  ASSERT_FALSE(broken.ok());
  // Only the library's name is matched, which leaves the rest of the parser's wording free to
  // change.
  EXPECT_NE(broken.error().message().find("yaml-cpp"), std::string::npos)
      << broken.error().message();
}

TEST(APIConfigTest, FlowAndBlockSequencesBothLoad) {
  const char* flow =
      "rpc.endpoints: [\"http://a:1\", https://b:2]\nrpc.disableUpdate: true\n"
      "nodeId: n1\nsecret: s1\nother: ignored\n";
  const char* block =
      "rpc.endpoints:\n  - http://a:1\n  - https://b:2\nrpc.disableUpdate: true\n"
      "nodeId: n1\nsecret: s1\nother: ignored\n";
  // Both spellings of the list must give the same fields, and the unknown key "other" must not
  // make either fail.
  for (const char* text : {flow, block}) {
    auto config = ParseAPIConfig(text);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->RPCEndpoints, (std::vector<std::string>{"http://a:1", "https://b:2"}));
    EXPECT_TRUE(config->RPCDisableUpdate);
    EXPECT_EQ(config->NodeId, "n1");
    EXPECT_EQ(config->Secret, "s1");
  }
}

TEST(APIConfigTest, WriteFileUsesFlowStyleAndOwnerOnlyMode) {
  TempDir dir;
  APIConfig config;
  config.RPCEndpoints = {"http://a:1", "https://b:2"};
  config.NodeId = "123";   // would read back as a number if unquoted
  config.Secret = "true";  // would read back as a boolean if unquoted
  const std::string path = dir.File("api_index.yaml");
  ASSERT_TRUE(config.WriteFile(path).ok());

  const std::string text = Read(path);
  EXPECT_NE(text.find("rpc.endpoints: [http://a:1, https://b:2]\n"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto back = LoadAPIConfig(dir.path());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->RPCEndpoints, config.RPCEndpoints);
  EXPECT_EQ(back->NodeId, "123");
  EXPECT_EQ(back->Secret, "true");
  // Never set above, so this shows that the default of false survives the round trip.
  EXPECT_FALSE(back->RPCDisableUpdate);
}

TEST(APIConfigTest, ErrorsNeverQuoteTheValues) {
  // The secret has the wrong type, a list, and the endpoints are missing too; whichever check
  // fails, its message must leave the value out.
  auto config = ParseAPIConfig("secret: [s3cr3t-value]\n");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message().find("s3cr3t-value"), std::string::npos);
}

}  // namespace
}  // namespace tarsk::configs
