// What the agent gives the ClamAV programs and how it reads clamd's listing line.
#include "controller/ClamavTools.h"

#include <gtest/gtest.h>

namespace pembrix::test {
namespace {

using Listing = ClamavTools::ClamdListing;

struct ListingCase {
  const char* what;
  const char* line;
  std::optional<Listing> expected;
};

// The design's own examples first, then command lines of Debian's daemon and of our helpers.
const ListingCase kListingCases[] = {
    {"the -c form", "  512 /opt/clamav/sbin/clamd -c /opt/clamav/etc/clamd.conf",
     Listing{512, "/opt/clamav/sbin/clamd", "/opt/clamav/etc/clamd.conf"}},
    {"the long option", "  513 /opt/clamav/sbin/clamd --config-file=/etc/clamd.conf",
     Listing{513, "/opt/clamav/sbin/clamd", "/etc/clamd.conf"}},
    {"no option", "  514 /opt/clamav/sbin/clamd", Listing{514, "/opt/clamav/sbin/clamd", std::nullopt}},
    {"a grep line", "  515 grep clamd", std::nullopt},
    {"a grep for the full path", "  516 grep --color /opt/clamav/sbin/clamd -c x", std::nullopt},
    {"no clamd at all", "  517 /usr/sbin/cron -f", std::nullopt},
    {"the systemd service", "  601 /usr/sbin/clamd --foreground=true", Listing{601, "/usr/sbin/clamd", std::nullopt}},
    {"started from PATH", "  602 clamd --config-file=/w/clamd.conf", Listing{602, "clamd", "/w/clamd.conf"}},
    {"foreground then -c", "  603 clamd --foreground=true -c /w/clamd.conf", Listing{603, "clamd", "/w/clamd.conf"}},
    {"the ClamAV folder's link", "  604 /home/ann/.local/share/pembrix/clamav/sbin/clamd -c /home/ann/.local/share/pembrix/clamav/etc/clamd.conf",
     Listing{604, "/home/ann/.local/share/pembrix/clamav/sbin/clamd", "/home/ann/.local/share/pembrix/clamav/etc/clamd.conf"}},
    {"the long option as two words", "  605 /usr/sbin/clamd --config-file /w/clamd.conf",
     Listing{605, "/usr/sbin/clamd", "/w/clamd.conf"}},
    {"an option after the configuration", "  606 /usr/sbin/clamd -c /w/clamd.conf --foreground=true",
     Listing{606, "/usr/sbin/clamd", "/w/clamd.conf"}},
    {"a relative configuration as typed", "  607 /usr/sbin/clamd -c clamd.conf",
     Listing{607, "/usr/sbin/clamd", "clamd.conf"}},
    {"blanks in the paths", "  608 /home/ann/My ClamAV/sbin/clamd -c /home/ann/My ClamAV/etc/clamd.conf",
     Listing{608, "/home/ann/My ClamAV/sbin/clamd", "/home/ann/My ClamAV/etc/clamd.conf"}},
    {"-c with nothing behind it", "  609 /usr/sbin/clamd -c", Listing{609, "/usr/sbin/clamd", std::nullopt}},
    {"-c inside another option is no option", "  610 /usr/sbin/clamd --datadir=/x-c /y",
     Listing{610, "/usr/sbin/clamd", std::nullopt}},
    {"the client", "  701 /usr/bin/clamdscan --fdpass --stdout --file-list=/tmp/x", std::nullopt},
    {"an editor on the configuration", "  702 vim /etc/clamav/clamd.conf", std::nullopt},
    {"a defunct daemon", "  703 [clamd] <defunct>", std::nullopt},
    {"the clamd-env helper's shell", "  704 bash /work/tests/support/clamd-env.sh", std::nullopt},
    {"a wrapper in front", "  705 /usr/bin/setpriv --reuid=clamav /usr/sbin/clamd -F -c /w/c.conf",
     Listing{705, "/usr/sbin/clamd", "/w/c.conf"}},
};

TEST(ClamdListingLine, ReadsTheDaemonsExecutableAndConfiguration) {
  for (const auto& c : kListingCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClamavTools::parseClamdListingLine(c.line), c.expected) << c.line;
  }
}

TEST(ClamavToolArguments, FollowTheOrderEachProgramIsGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ClamavTools::clamdArguments(std::nullopt), V{});
  EXPECT_EQ(ClamavTools::clamdArguments("/c/clamd.conf"), (V{"-c", "/c/clamd.conf"}));

  EXPECT_EQ(ClamavTools::clamdscanLeadingArguments({}), V{"--stdout"});
  EXPECT_EQ(ClamavTools::clamdscanLeadingArguments({"--move=/q", true, "/c/clamd.conf", true}),
            (V{"--move=/q", "--multiscan", "--config-file=/c/clamd.conf", "--fdpass", "--stdout"}));
  EXPECT_EQ(ClamavTools::clamdscanLeadingArguments({"", false, std::nullopt, true}), (V{"--fdpass", "--stdout"}));
  EXPECT_EQ(ClamavTools::clamdscanArguments({"--stdout"}, "/w/list.txt"), (V{"--stdout", "--file-list=/w/list.txt"}));
  EXPECT_EQ(ClamavTools::clamdscanArgumentsForOneFile({"--fdpass", "--stdout"}, "/d/a\nb"),
            (V{"--fdpass", "--stdout", "/d/a\nb"}));

  EXPECT_EQ(ClamavTools::freshclamArguments(std::nullopt), V{});
  EXPECT_EQ(ClamavTools::freshclamArguments("--log=/l/freshclam.log"), V{"--log=/l/freshclam.log"});

  EXPECT_EQ(ClamavTools::processListerArguments(), (V{"-axww", "-o", "pid,command"}));
  // Plain concatenation: a trailing "/" stays doubled.
  EXPECT_EQ(ClamavTools::clamdscanIn("/usr/local/clamav/"), "/usr/local/clamav//bin/clamdscan");
  EXPECT_EQ(ClamavTools::clamdIn("/c"), "/c/sbin/clamd");
  EXPECT_EQ(ClamavTools::clamdConfIn("/c"), "/c/etc/clamd.conf");
  EXPECT_EQ(ClamavTools::freshclamIn("/c"), "/c/bin/freshclam");
}

}  // namespace
}  // namespace pembrix::test
