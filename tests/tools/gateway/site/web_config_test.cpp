// The web config: users and their bcrypt hashes read and checked, bad files refused with the
// file, line and key named; the basic auth check of a request's header.
#include "tools/gateway/site/web_config.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway {
namespace {

// kHash: bcrypt of "pa55word" at the lowest cost, so that the table runs fast.
const char kHash[] = "$2b$04$abcdefghijklmnopqrstuupn6eahIV9Ml9lnlQtVt1Wes7/c.Zj26";

// The encoded part goes in as given, so a case can hand over text that is not well-formed base64.
std::string Basic(const std::string& encoded) { return "Basic " + encoded; }

// Nested: tls_server_config holding maps that many deep.
std::string Nested(int depth) {
  // A depth of 2 gives "tls_server_config: {a: {a: 1}}". The flow maps stay on one line, so the
  // refusal of Nested(20) is expected at web.yml:1.
  std::string text = "tls_server_config: ";
  for (int i = 0; i < depth; ++i) text += "{a: ";
  // One closing brace for each opened one keeps the text valid YAML, which leaves its depth as the
  // reason to refuse it. The depth must not be negative, as it becomes a string length.
  return text + "1" + std::string(depth, '}') + "\n";
}

TEST(WebConfigTest, UsersAreRead) {
  WebConfig config;
  std::string error;
  // One hash stands plain, the other in single quotes; the check of users[1].second shows that the
  // quotes are not part of the value read.
  ASSERT_TRUE(ParseWebConfigText(
      std::string("basic_auth_users:\n  prometheus: ") + kHash + "\n  grafana: '" + kHash + "'\n",
      "web.yml", ".", &config, &error))
      << error;
  // Stops the test here on a wrong count, before users[0] and users[1] are indexed. The users are
  // expected in the file's order: sorted by name, grafana would come first.
  ASSERT_EQ(config.users.size(), 2u);
  EXPECT_EQ(config.users[0].first, "prometheus");
  EXPECT_EQ(config.users[1].second, kHash);
  EXPECT_FALSE(config.tls());
}

TEST(WebConfigTest, AnEmptyFileAsksForNothing) {
  WebConfig config;
  std::string error;
  // Empty text is accepted, unlike a list at the top level, which is refused for not being a map.
  ASSERT_TRUE(ParseWebConfigText("", "web.yml", ".", &config, &error)) << error;
  EXPECT_TRUE(config.users.empty());
  EXPECT_FALSE(config.tls());
}

TEST(WebConfigTest, BadFilesAreNamedByLineAndKey) {
  struct Case {
    std::string text;
    // What the error must begin with; more may follow, as after "not YAML".
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: [\n", "web.yml:4: not YAML"},
      {"- a\n- b\n", "web.yml:1: web config: wants a map of keys"},
      {"http_server_config:\n  http2: false\n", "web.yml:1: http_server_config: unknown key (known: tls_server_config, basic_auth_users)"},
      {"tls_server_config:\n  cert_file: a.pem\n  client_ca_file: c.pem\n", "web.yml:3: tls_server_config.client_ca_file: unknown key"},
      {"tls_server_config:\n  key_file: k.pem\n", "web.yml:2: tls_server_config.cert_file: missing"},
      {"tls_server_config:\n  cert_file: missing.pem\n  key_file: k.pem\n", "web.yml:2: tls_server_config.cert_file: cannot read '/nonexistent/missing.pem': No such file or directory"},
      {"tls_server_config:\n  cert_file: /dev\n  key_file: k.pem\n", "web.yml:2: tls_server_config.cert_file: '/dev' is not a regular file"},
      {"basic_auth_users: {}\n", "web.yml:1: basic_auth_users: wants a map of users to bcrypt hashes"},
      {"basic_auth_users:\n  prometheus: pa55word\n", "web.yml:2: basic_auth_users.prometheus: not a bcrypt hash"},
      {"basic_auth_users:\n  prometheus: $1$abcdefgh$abcdefghijklmnopqrstuv\n", "web.yml:2: basic_auth_users.prometheus: not a bcrypt hash"},
      {"basic_auth_users:\n  prometheus: $2b$04$abcdefghijklmnopqrstuupn6eahIV9Ml9lnlQtVt1Wes7/c.Zj2\n", "web.yml:2: basic_auth_users.prometheus: not a bcrypt hash"},
      {"basic_auth_users:\n  'a:b': $2b$04$abcdefghijklmnopqrstuupn6eahIV9Ml9lnlQtVt1Wes7/c.Zj26\n", "web.yml:2: basic_auth_users.a:b: a user name is not empty and holds no ':'"},
      {"basic_auth_users:\n  prometheus: [1, 2]\n", "web.yml:2: basic_auth_users.prometheus: not a bcrypt hash"},
      {Nested(20), "web.yml:1: nested more than 16 deep"},
      {"basic_auth_users: {prometheus: ~}\n", "web.yml:1: basic_auth_users.prometheus: not a bcrypt hash"},
  };
  // clang-format on
  for (const Case& test : cases) {
    WebConfig config;
    std::string error;
    // Relative names are resolved against this directory, so missing.pem is reported as
    // '/nonexistent/missing.pem', while the absolute /dev stays as written. The client_ca_file
    // case shows that unknown keys are reported ahead of unreadable files: its a.pem cannot be
    // read here either.
    EXPECT_FALSE(ParseWebConfigText(test.text, "web.yml", "/nonexistent", &config, &error))
        << test.text;
    // With a start position of 0, rfind can match only at the beginning: 0 means the error starts
    // with the message, anything else is npos.
    EXPECT_EQ(error.rfind(test.message, 0), 0u) << error;
  }
}

TEST(WebConfigTest, TheFileItselfMustBeRegular) {
  WebConfig config;
  std::string error;
  // /dev/null would read as empty, and empty text is a valid config, so only a check of the file's
  // type can refuse it.
  EXPECT_FALSE(LoadWebConfig("/dev/null", &config, &error));
  EXPECT_EQ(error, "web config: '/dev/null' is not a regular file of at most 1 MiB");
}

TEST(BasicAuthTest, OnlyAUserWithItsPasswordPasses) {
  // Both users share one hash, so the same password has to pass under either name.
  BasicAuth auth({{"prometheus", kHash}, {"grafana", kHash}});
  struct Case {
    std::string header;
    bool passes;
  };
  // clang-format off
  const Case cases[] = {
      {Basic("cHJvbWV0aGV1czpwYTU1d29yZA=="), true},    // prometheus:pa55word
      {Basic("Z3JhZmFuYTpwYTU1d29yZA=="), true},        // grafana:pa55word
      {Basic("cHJvbWV0aGV1czpwYTU1d29yZA"), false},     // padding missing
      {Basic("cHJvbWV0aGV1czpQYTU1d29yZA=="), false},   // prometheus:Pa55word
      {Basic("cHTgsIU8fLL6tmo="), false},               // prometheus: (no password)
      {Basic("bm9ib2R5OnBhNTV3b3Jk"), false},           // nobody:pa55word
      {Basic("cHJvbWV0aGV1c3BhNTV3b3Jk"), false},       // no colon
      {Basic("cHJvbWV0aGV1czpwYTU1d29yZA=\x01="), false},
      {"Bearer cHJvbWV0aGV1czpwYTU1d29yZA==", false},
      {"", false},
  };
  // clang-format on
  for (const Case& test : cases) {
    // Verify has to come before Known, which is expected to accept a header only after Verify did.
    // One auth serves all the cases, so the unpadded header must fail even though its padded form
    // has just passed.
    EXPECT_EQ(auth.Verify(test.header), test.passes) << test.header;
    EXPECT_EQ(auth.Known(test.header), test.passes) << test.header;  // kept once it passed
  }
  EXPECT_TRUE(auth.enabled());
  EXPECT_FALSE(BasicAuth({}).enabled());
}

TEST(BasicAuthTest, Base64AndTheComparison) {
  std::string bytes;
  ASSERT_TRUE(DecodeBase64("YTpi", &bytes));
  EXPECT_EQ(bytes, "a:b");
  // The buffer still holds "a:b" from the call before; expecting exactly "a" shows that decoding
  // replaces the old content instead of appending to it.
  ASSERT_TRUE(DecodeBase64("YQ==", &bytes));
  EXPECT_EQ(bytes, "a");
  // Padding may only end the text, so a character after '=' is refused.
  EXPECT_FALSE(DecodeBase64("YQ=a", &bytes));
  // A single character carries 6 bits, too few for one byte.
  EXPECT_FALSE(DecodeBase64("Y===", &bytes));
  EXPECT_FALSE(DecodeBase64("YTp", &bytes));
  EXPECT_TRUE(SameText("abc", "abc"));
  EXPECT_FALSE(SameText("abc", "abd"));
  // A common beginning is not enough: the lengths must match too, also when one side is empty, as
  // below.
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_FALSE(SameText("", "a"));
}

}  // namespace
}  // namespace gateway
