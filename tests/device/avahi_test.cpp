/*
 * Pins the text that is generated for the daemon configuration and the service XML, then checks
 * the functions that write those texts to disk and list a folder. The builders are compared with
 * full literals first, so the file tests can use the builders themselves as the expected content.
 * The tests that touch the disk work in a TempDir of their own, and the default folder under /etc
 * appears only as a string.
 */
#include "device/avahi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "device/device_support.hpp"

namespace agent::device {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(AvahiDaemonConf, IsTheFixedEighteenLinesWithTheHostNameOnLineThree) {
  // The text opens with an empty line, so [server] is line two and the host name line three.
  const std::string expected =
      "\n"
      "[server]\n"
      "host-name=quobel-0a1b2c3d\n"
      "domain-name=local\n"
      "use-ipv4=yes\n"
      "use-ipv6=no\n"
      "allow-interfaces=wlan0\n"
      "ratelimit-interval-usec=100000\n"
      "ratelimit-burst=1000\n"
      "\n"
      "[wide-area]\n"
      "enable-wide-area=yes\n"
      "\n"
      "[publish]\n"
      "\n"
      "[reflector]\n"
      "\n"
      "[rlimits]\n";
  EXPECT_EQ(avahiDaemonConfText("quobel-0a1b2c3d"), expected);
  // Nothing is checked or escaped: an empty name leaves the key without a value.
  const std::string empty = avahiDaemonConfText("");
  // The line feed before the key and the next key right after the equals sign prove that nothing,
  // not even a space, stands for the empty name.
  EXPECT_NE(empty.find("\nhost-name=\ndomain-name=local\n"), std::string::npos);
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 18);
}

TEST(AvahiServiceXml, StartsWithTheDeclarationAndHasNoFinalLineFeed) {
  const std::string expected =
      "<?xml version=\"1.0\" standalone='no'?><!--*-nxml-*-->\n"
      "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
      "<service-group>\n"
      "    <name replace-wildcards=\"yes\">%h</name>\n"
      "    <service protocol=\"ipv4\">\n"
      "        <type>_http._tcp</type>\n"
      "        <port>3000</port>\n"
      "    </service>\n"
      "</service-group>";
  EXPECT_EQ(avahiServiceXml({WildcardReplacement::WildcardsEnabled, "%h"}, "_http._tcp", 3000),
            expected);

  std::string disabled = expected;
  // The five characters replaced are yes with its two quotes, which occurs once in the document,
  // so the two settings may differ in this attribute alone.
  disabled.replace(disabled.find("\"yes\""), 5, "\"no\"");
  EXPECT_EQ(avahiServiceXml({WildcardReplacement::WildcardsDisabled, "%h"}, "_http._tcp", 3000),
            disabled);
  // The highest port must be printed as a positive number, which a signed 16-bit value could not
  // do.
  EXPECT_NE(avahiServiceXml({WildcardReplacement::WildcardsEnabled, "x"}, "t", 65535)
                .find("        <port>65535</port>\n"),
            std::string::npos);
}

TEST(AvahiServiceFilePath, AppendsTheExtensionToAnyKey) {
  EXPECT_EQ(avahiServiceFilePath("quobel-0a1b2c3d"), "/etc/avahi/services/quobel-0a1b2c3d.service");
  // A key that already ends in .service gets the extension a second time.
  EXPECT_EQ(avahiServiceFilePath("a.service", "/d"), "/d/a.service.service");
}

TEST(AvahiFiles, WritingReplacesALongerFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string conf = dir / "avahi-daemon.conf";
  // The old content is longer than the new, so a write without truncation or replacement would
  // leave a tail of x behind.
  writeFile(conf, std::string(4000, 'x'));
  writeAvahiDaemonConf("h", conf);
  EXPECT_EQ(readFile(conf), avahiDaemonConfText("h"));

  const std::string service = avahiServiceFilePath("h", dir.path().string());
  writeFile(service, std::string(4000, 'y'));
  writeAvahiServiceFile("h", {WildcardReplacement::WildcardsEnabled, "%h"}, "_http._tcp", 3000,
                        dir.path().string());
  EXPECT_EQ(readFile(service),
            avahiServiceXml({WildcardReplacement::WildcardsEnabled, "%h"}, "_http._tcp", 3000));

  auto names = listAvahiServices(dir.path().string());
  // Folder iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"avahi-daemon.conf", "h.service"}));
}

TEST(AvahiFiles, WritingIntoAMissingFolderThrows) {
  TempDir dir;
  EXPECT_THROW(writeAvahiDaemonConf("h", dir / "missing/avahi-daemon.conf"), std::system_error);
  EXPECT_THROW(writeAvahiServiceFile("h", {}, "_http._tcp", 1, dir / "missing"), std::system_error);
}

TEST(ListAvahiServices, ListsFilesAndFoldersButNotDotEntries) {
  TempDir dir;
  writeFile(dir / "a.service", "x");
  std::filesystem::create_directory(dir / "sub");
  auto names = listAvahiServices(dir.path().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.service", "sub"}));
  EXPECT_THROW(listAvahiServices(dir / "missing"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace agent::device
