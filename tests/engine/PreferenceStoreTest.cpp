// SPDX-License-Identifier: GPL-2.0-or-later
// The preference documents as users and tests meet them: written with pembrix-defaults, read by
// the agent's store.
#include "platform/Files.h"
#include "platform/linux/JsonPreferenceStore.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace pembrix::test {
namespace {

// Reads the file unparsed, so that a test can prove a document is unchanged to the byte. A file
// that cannot be opened gives an empty string.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PreferenceStoreTest : public ::testing::Test {
 protected:
  // Runs pembrix-defaults with our preferences folder; its exit status and what it printed.
  std::pair<int, std::string> defaults(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PEMBRIX_DEFAULTS);
    // Both variables point into the test's folder, so the tool does not touch the real preferences
    // of whoever runs the tests. folder() must name the same place the tool derives from
    // XDG_CONFIG_HOME.
    return runToEnd(arguments, {{"XDG_CONFIG_HOME", temp.path()}, {"HOME", temp.path()}});
  }
  void write(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"write"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto [status, out] = defaults(all);
    // A fatal assertion returns from this helper alone, so the test that called it goes on after a
    // failed write.
    ASSERT_EQ(status, 0) << out;
  }
  std::string folder() const { return temp.path() + "/pembrix"; }
  std::string document(const std::string& domain) const { return folder() + "/" + domain + ".json"; }

  // The agent's store: its own domain, then the companion's.
  std::unique_ptr<JsonPreferenceStore> agentStore() {
    auto store = std::make_unique<JsonPreferenceStore>(log, folder(), kAgentDomain);
    store->addSuiteNamed(kCompanionDomain);
    // Comes after the companion's domain is added, so that a new store has both documents loaded
    // when a test first asks it for a key.
    store->synchronize();
    return store;
  }

  TempDir temp;
  FakeLog log;
};

TEST_F(PreferenceStoreTest, EachTypeRoundTrips) {
  struct Case {
    std::vector<std::string> value;  // what follows the key on the command line
    PrefValue stored;
    std::string printed;
  };
  const Case cases[] = {
      {{"/home/ann/clamav"}, "/home/ann/clamav", "/home/ann/clamav\n"},
      {{"-string", "-starts with a dash"}, "-starts with a dash", "-starts with a dash\n"},
      {{"-string", "naïve ünïcode"}, "naïve ünïcode", "naïve ünïcode\n"},
      {{"-bool", "YES"}, true, "true\n"},
      {{"-bool", "false"}, false, "false\n"},
      {{"-int", "-42"}, -42, "-42\n"},
      {{"-float", "0.25"}, 0.25, "0.25\n"},
      {{"-array", "a", "b c"}, PrefValue::array({"a", "b c"}), "[\n  \"a\",\n  \"b c\"\n]\n"},
      {{"-array"}, PrefValue::array(), "[]\n"},
      {{"-json", R"([{"pathName":"/home/ann/Downloads","WatchSubdirs":true}])"},
       PrefValue::array({{{"pathName", "/home/ann/Downloads"}, {"WatchSubdirs", true}}}),
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "key" + std::to_string(++n);
    SCOPED_TRACE(key);
    std::vector<std::string> arguments{kCompanionDomain, key};
    arguments.insert(arguments.end(), c.value.begin(), c.value.end());
    write(arguments);
    auto [status, out] = defaults({"read", kCompanionDomain, key});
    EXPECT_EQ(status, 0);
    if (!c.printed.empty()) EXPECT_EQ(out, c.printed);
    EXPECT_EQ(agentStore()->object(key), c.stored);
  }
  EXPECT_TRUE(log.lines().empty());

  struct stat st {};
  ASSERT_EQ(stat(document(kCompanionDomain).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Delete a key, then the whole domain.
  EXPECT_EQ(defaults({"delete", kCompanionDomain, "key1"}).first, 0);
  EXPECT_EQ(agentStore()->object("key1"), std::nullopt);
  EXPECT_NE(agentStore()->object("key2"), std::nullopt);
  EXPECT_EQ(defaults({"delete", kCompanionDomain, "key1"}).first, 1) << "a missing key was deleted";
  EXPECT_EQ(defaults({"delete", kCompanionDomain}).first, 0);
  EXPECT_FALSE(fileExists(document(kCompanionDomain)));
  EXPECT_EQ(defaults({"read", kCompanionDomain}).first, 1);
}

TEST_F(PreferenceStoreTest, BooleansAndStringsFollowThePlatformsConversions) {
  struct Case {
    std::vector<std::string> value;
    std::optional<bool> asBool;
    std::optional<std::string> asString;
  };
  const Case cases[] = {
      {{"YES"}, true, "YES"},
      {{"yes"}, true, "yes"},
      {{"True"}, true, "True"},
      {{"t"}, true, "t"},
      {{"1"}, true, "1"},
      {{"9 lives"}, true, "9 lives"},
      {{"NO"}, false, "NO"},
      {{"false"}, false, "false"},
      {{"0"}, false, "0"},
      {{"-string", ""}, false, ""},
      {{" yes"}, false, " yes"},
      {{"-bool", "true"}, true, "1"},
      {{"-bool", "no"}, false, "0"},
      {{"-int", "0"}, false, "0"},
      {{"-int", "7"}, true, "7"},
      {{"-float", "0.5"}, true, "0.5"},
      {{"-float", "0"}, false, "0.0"},
      {{"-json", "null"}, std::nullopt, std::nullopt},
      {{"-array", "x"}, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "b" + std::to_string(++n);
    std::vector<std::string> arguments{kCompanionDomain, key};
    arguments.insert(arguments.end(), c.value.begin(), c.value.end());
    write(arguments);
  }
  auto store = agentStore();
  n = 0;
  for (const auto& c : cases) {
    std::string key = "b" + std::to_string(++n);
    SCOPED_TRACE(key + " = " + c.value.back());
    EXPECT_EQ(store->boolValue(key), c.asBool);
    EXPECT_EQ(store->stringValue(key), c.asString);
  }
  EXPECT_EQ(store->boolValue("missing"), std::nullopt);
}

TEST_F(PreferenceStoreTest, TheAgentsDomainShadowsTheCompanionsAndSynchroniseSeesChanges) {
  write({kCompanionDomain, "VaktorTrashFiles", "-bool", "true"});
  write({kCompanionDomain, "PathToClamav", "/c/clamav"});
  // Built by hand instead of through agentStore(), because the test needs the moment before the
  // companion's domain is added.
  auto store = std::make_unique<JsonPreferenceStore>(log, folder(), kAgentDomain);
  store->synchronize();
  EXPECT_EQ(store->object("PathToClamav"), std::nullopt) << "the companion's domain was searched before it was added";
  store->addSuiteNamed(kCompanionDomain);
  store->synchronize();
  EXPECT_EQ(store->boolValue("VaktorTrashFiles"), true);

  // Now both domains hold the key, the agent's with false and the companion's with true. The store
  // keeps answering true from its last reading until synchronize loads the new document.
  write({kAgentDomain, "VaktorTrashFiles", "-bool", "false"});
  EXPECT_EQ(store->boolValue("VaktorTrashFiles"), true) << "read before synchronising";
  store->synchronize();
  EXPECT_EQ(store->boolValue("VaktorTrashFiles"), false);
  EXPECT_EQ(store->stringValue("PathToClamav"), "/c/clamav");

  // Deleting the agent's value uncovers the companion's again: shadowing hides the other value and
  // does not replace it.
  EXPECT_EQ(defaults({"delete", kAgentDomain, "VaktorTrashFiles"}).first, 0);
  store->synchronize();
  EXPECT_EQ(store->boolValue("VaktorTrashFiles"), true);
}

TEST_F(PreferenceStoreTest, AMalformedDocumentIsLoggedReadAsEmptyAndNeverOverwritten) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The first text has a doubled comma, the second is valid JSON of the wrong kind, and the third
  // is an empty file, which counts as malformed and not as an empty set of preferences.
  const Case cases[] = {
      {"{\"PathToClamav\": \"/c\",,}\n", "parse error"},
      {"[\"PathToClamav\"]\n", "not a JSON object"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log.clear();
    // The name is spelled out here but checked through document(kCompanionDomain), so the two must
    // stay the same file.
    temp.write("pembrix/org.pembrix.Pembrix.json", c.text);
    std::string path = document(kCompanionDomain);
    auto store = agentStore();
    EXPECT_EQ(store->object("PathToClamav"), std::nullopt);
    // Exactly one line for each reading: the log was cleared above, and agentStore() synchronizes
    // once.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(path), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(c.reason), std::string::npos) << log.lines()[0];

    // The tool has to read the document before it can add a key. If it took a malformed one as
    // empty, this write would replace the user's text with a document of one key, so it must
    // refuse and name the path.
    auto [status, out] = defaults({"write", kCompanionDomain, "PathToClamav", "/d"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(path), std::string::npos) << out;
    EXPECT_EQ(defaults({"read", kCompanionDomain, "PathToClamav"}).first, 1);
    EXPECT_EQ(bytesOf(path), c.text) << "the document was changed";
  }
}

TEST_F(PreferenceStoreTest, AMalformedDocumentLaterInTheRunKeepsTheLastGoodSettings) {
  const std::string path = document(kCompanionDomain);
  write({kCompanionDomain, "PathToClamav", "/good"});
  auto store = agentStore();
  // The good reading has to happen first. Without an earlier one there is nothing to keep, and the
  // malformed document would read as empty, as in the test before.
  ASSERT_EQ(store->stringValue("PathToClamav"), "/good");
  EXPECT_TRUE(store->unusableDocuments().empty());

  // Broken by hand while the agent runs: the good reading stays, one line says why.
  log.clear();
  temp.write("pembrix/org.pembrix.Pembrix.json", "{\"PathToClamav\": \"/bad\",,}\n");
  store->synchronize();
  EXPECT_EQ(store->stringValue("PathToClamav"), "/good");
  ASSERT_EQ(store->unusableDocuments().size(), 1u);
  // rfind with position 0 matches at the start alone, so this is a prefix test; the parser's own
  // words after the colon are left open.
  EXPECT_EQ(store->unusableDocuments()[0].rfind(path + " is malformed: ", 0), 0u) << store->unusableDocuments()[0];
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("the last good settings read from it are kept"), std::string::npos) << log.lines()[0];
  // The same fault again is not logged again.
  store->synchronize();
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(store->stringValue("PathToClamav"), "/good");

  // Mended: its new settings count, and nothing is left to report.
  temp.write("pembrix/org.pembrix.Pembrix.json", "{\"PathToClamav\": \"/mended\"}\n");
  store->synchronize();
  EXPECT_EQ(store->stringValue("PathToClamav"), "/mended");
  EXPECT_TRUE(store->unusableDocuments().empty());
}

TEST_F(PreferenceStoreTest, AReaderNeverSeesHalfAWrite) {
  // Large documents, so that a write in place would be caught half done.
  const std::string first(100000, 'a'), second(90000, 'b');
  // The values differ in letter and in length, so a cut or mixed document cannot pass for either
  // of them. The first write comes before the reader starts, so a missing value also counts as
  // torn.
  write({kCompanionDomain, "Big", first});
  auto store = agentStore();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The store belongs to this thread from here until the join; the writer is a separate
      // process and meets it just through the document.
      store->synchronize();
      auto value = store->stringValue("Big");
      if (!value || (*value != first && *value != second)) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // Starts with the other value (i = 0 writes second) and then alternates, so each write changes
  // the document. A failed write returns from the helper alone, so the reader is still stopped and
  // joined below.
  for (int i = 0; i < 20; ++i) write({kCompanionDomain, "Big", i % 2 ? first : second});
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // A half-written document would also show up here, as a line about a parse error.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(PreferenceStoreTest, BadInputIsRefusedWithStatusTwoAndAClearMessage) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // Status 2 is for a command that is wrong in itself, against 1 for a good command that meets a
  // missing key or a malformed document. The long integer has 20 digits and is beyond 64 bits, so
  // it must be refused and not wrapped or clamped. Names with a slash or a leading dot are refused
  // because a domain becomes a file name in the preferences folder.
  const Case cases[] = {
      {{}, "a command is needed"},
      {{"frobnicate", kCompanionDomain}, "unknown command"},
      {{"read"}, "needs a domain"},
      {{"read", "../escape"}, "is not a domain name"},
      {{"write", "a/b", "k", "v"}, "is not a domain name"},
      {{"write", ".hidden", "k", "v"}, "is not a domain name"},
      {{"write", kCompanionDomain, "k"}, "needs a domain, a key and a value"},
      {{"write", kCompanionDomain, "k", "v", "w"}, "use -array for several"},
      {{"write", kCompanionDomain, "k", "-bool", "maybe"}, "not a boolean"},
      {{"write", kCompanionDomain, "k", "-int", "1.5"}, "not a whole number"},
      {{"write", kCompanionDomain, "k", "-int", "99999999999999999999"}, "not a whole number"},
      {{"write", kCompanionDomain, "k", "-float", "abc"}, "not a number"},
      {{"write", kCompanionDomain, "k", "-json", "{"}, "not valid JSON"},
      {{"write", kCompanionDomain, "k", "-date", "today"}, "unknown type -date"},
      {{"write", kCompanionDomain, "k", "-string"}, "takes exactly one value"},
      {{"read", kCompanionDomain, "a", "b"}, "at most one key"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    auto [status, out] = defaults(c.arguments);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // The write cases fail before the folder is even made, so checking the arguments has to come
  // ahead of creating anything.
  EXPECT_FALSE(fileExists(folder())) << "a refused command wrote something";

  auto [status, out] = defaults({"--help"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("Usage: pembrix-defaults read DOMAIN [KEY]"), std::string::npos);
  EXPECT_NE(out.find("-json VALUE"), std::string::npos);
}

}  // namespace
}  // namespace pembrix::test
