// The site file's [[forward]] tables: a full one with its defaults filled in, and each kind of
// bad value named by its line and key, a URL's secret never repeated.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/gateway/site/site_config.h"

namespace {

const char kLine[] = "[[line]]\nport = \"/dev/ttyUSB0\"\n  [[line.meter]]\n  address = 1\n";

// The text is parsed from memory; "site.toml" is only the name that the messages begin with.
bool Parse(const std::string& forward, gateway::SiteConfig* site, std::string* error) {
  return gateway::ParseSiteText(std::string("[gateway]\nid = \"gw-1\"\n") + kLine + forward,
                                "site.toml", site, error);
}

TEST(ForwardConfigTest, ReadsTargetsWithTheirDefaults) {
  // mkstemp writes the real name over the X's, so this has to be a writable array. The file stays
  // until Parse has returned, since the parser refuses a secret's file it cannot read, as the
  // /none row of the next test shows for a token.
  char path[] = "/tmp/kt58-forward-password-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_EQ(write(fd, "pw\n", 3), 3);
  close(fd);
  gateway::SiteConfig site;
  std::string error;
  ASSERT_TRUE(Parse(std::string("[[forward]]\nkind = \"remote_write\"\n"
                                "url = \"https://vm.example:8428/api/v1/write\"\n"
                                "ca_file = \"/etc/ssl/ca.pem\"\nuser = \"site\"\n"
                                "password_file = \"") +
                        path +
                        "\"\nexternal_labels = { site = \"plant\" }\n"
                        "keys = [\"phase_a_voltage\", \"active_energy\"]\nbatch_polls = 500\n"
                        "[[forward]]\nname = \"influx\"\nkind = \"influx\"\n"
                        "url = \"http://127.0.0.1:8086/write?db=kt58\"\n",
                    &site, &error))
      << error;
  unlink(path);
  ASSERT_EQ(site.forward.size(), 2u);
  const forward::ForwardTarget& first = site.forward[0];
  // With no name given, the target goes by its url.
  EXPECT_EQ(first.name, "https://vm.example:8428/api/v1/write");
  // The site keeps the path of the password file, not what is in it.
  EXPECT_EQ(first.passwordFile, path);
  EXPECT_EQ(first.batchPolls, 500);
  EXPECT_EQ(first.keys, (std::vector<std::string>{"phase_a_voltage", "active_energy"}));
  // The table's own labels come first, then a gateway label that the parser adds from the
  // [gateway] id.
  EXPECT_EQ(first.externalLabels, (std::vector<std::pair<std::string, std::string>>{
                                      {"site", "plant"}, {"gateway", "gw-1"}}));
  EXPECT_EQ(site.forward[1].kind, forward::ForwardKind::kInflux);
  // The second table sets no timeout, so this is the default.
  EXPECT_EQ(site.forward[1].timeoutMs, 10000);
  EXPECT_NE(gateway::PlanText(site).find("forward influx: InfluxDB line protocol to "
                                         "http://127.0.0.1:8086/write?db=kt58"),
            std::string::npos);
}

TEST(ForwardConfigTest, RefusesBadTablesByLineAndKey) {
  const struct {
    const char* table;
    // Matched as a part of the message, so a row may leave out the position, as the one for
    // password_file does, or the end of the wording.
    const char* error;
  } cases[] = {
      {"[forward]\nurl = \"http://a/\"\n", "site.toml:7: forward: wants [[forward]] tables"},
      {"[[forward]]\nkind = \"graphite\"\nurl = \"http://a/\"\n",
       "site.toml:8: forward.kind: wants \"remote_write\" or \"influx\""},
      {"[[forward]]\nkind = \"influx\"\n", "site.toml:7: forward.url: missing"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"ftp://a/\"\n", "site.toml:9: forward.url: wants"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://me:s3cret@a/\"\n",
       "site.toml:9: forward.url: holds a user or password"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\nca_file = \"/ca\"\n",
       "site.toml:10: forward.ca_file: wants an https:// url"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\nuser = \"u\"\n",
       "forward.password_file: user and password_file go together"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\nbearer_token_file = \"/none\"\n",
       "site.toml:10: forward.bearer_token_file: cannot read '/none'"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\nkeys = [\"phase_d_voltage\"]\n",
       "site.toml:10: forward.keys: 'phase_d_voltage' is not a register key"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\nexternal_labels = { meter = \"x\" }\n",
       "site.toml:10: forward.external_labels.meter: not a label name of ours"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\nbatch_polls = 0\n",
       "site.toml:10: forward.batch_polls: 0 is not from 1 to 100000"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\ntoken = \"x\"\n",
       "site.toml:10: forward.token: unknown key"},
      {"[[forward]]\nkind = \"influx\"\nurl = \"http://a/\"\n"
       "[[forward]]\nkind = \"remote_write\"\nurl = \"http://a/\"\n",
       "site.toml:10: forward.name: 'http://a/' names another target too"},
  };
  // Each row gets a fresh site and error, so nothing carries over from the row before.
  for (const auto& c : cases) {
    gateway::SiteConfig site;
    std::string error;
    EXPECT_FALSE(Parse(c.table, &site, &error)) << c.table;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // One row's url holds this password; its message must name the fault without quoting the url's
    // secret.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

}  // namespace
