// The rc file, the child's environment, the home-directory lookup and the
// input checks, against texts written out by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bash/internal.h"
#include "common/files.h"
#include "common/spawn.h"
#include "settings/settings.h"

namespace bash {
namespace {

// Each test gets a fresh mkdtemp directory to hold the rc files and default settings it may change
// before calling createTempBashrc; TearDown removes the directory with all it holds.
class RcFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bash-rc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    settings_ = settings::generateDefaults();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Counts the directory's entries, so a test can show that a failed call left no file behind.
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) n++;
    return n;
  }

  std::string dir_;
  settings::Settings settings_;
};

TEST_F(RcFileTest, WritesTheTemplateWithMode0600AndTheConfiguredPrefix) {
  auto path = createTempBashrc("alice.smith", "/home/alice.smith", "box", settings_, dir_);
  ASSERT_TRUE(path) << path.error().Text();
  const std::string name = std::filesystem::path(*path).filename();
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), dir_);
  // rfind at position 0 is a prefix test for the default prefix "bashrc-"; the next check requires
  // a suffix after it.
  EXPECT_EQ(name.rfind("bashrc-", 0), 0u) << name;
  EXPECT_GT(name.size(), std::string("bashrc-").size());

  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The 07777 mask drops the file-type bits but keeps setuid, setgid and sticky, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Values from the arguments and settings (TERM is the default xterm-256color here) are written
  // single-quoted, while SHELL is written bare.
  const std::string want =
      "#!/bin/bash\n"
      "# NIRV Custom Bash Configuration\n"
      "export USER='alice.smith'\n"
      "export HOME='/home/alice.smith'\n"
      "export SHELL=/bin/bash\n"
      "export TERM='xterm-256color'\n"
      "export SHORT_HOST='box'\n"
      "\n"
      "# Colored prompt\n"
      "PS1='\\[\\033[01;32m\\]\\u@\\h\\[\\033[00m\\]:\\[\\033[01;34m\\]\\w\\[\\033[00m\\]\\$ '\n"
      "PROMPT_COMMAND=\n"
      "\n"
      "# Source user's bashrc if it exists\n"
      "if [ -f ~/.bashrc ]; then\n"
      "    source ~/.bashrc\n"
      "fi\n";
  auto got = common::ReadFile(*path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);

  // Two sessions never share a file.
  auto second = createTempBashrc("alice.smith", "/home/alice.smith", "box", settings_, dir_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *path);
}

// Values reach bash as data: quotes, $(...), backquotes and newlines do not
// run anything and come back unchanged.
TEST_F(RcFileTest, ValuesStayDataWhenBashReadsThem) {
  const std::string marker = dir_ + "/ran";
  // If bash evaluated any of the $(...) or backquote parts, the marker file would appear. The
  // embedded single quote tests the quoting.
  const std::string home = dir_ + "/it's $(touch " + marker + ") `touch " + marker + "`";
  // Double quotes, a semicolon and a newline would each break out of a naive quoting of TERM.
  const std::string term = "x\"; touch " + marker + "; \"\nnext";
  settings_.bash.term = term;
  auto path = createTempBashrc("o.brien", home, "h'ost", settings_, dir_);
  ASSERT_TRUE(path) << path.error().Text();

  common::SpawnOptions so;
  so.program = "/bin/bash";
  // With -c, "_" becomes $0 and the rc path becomes $1. Output from the sourcing is discarded, so
  // only the printf line is captured.
  so.args = {"/bin/bash",
             "--norc",
             "--noprofile",
             "-c",
             "source \"$1\" >/dev/null 2>&1; printf '%s|%s|%s|%s' \"$USER\" \"$HOME\" \"$TERM\" "
             "\"$SHORT_HOST\"",
             "_",
             *path};
  // A minimal environment means nothing inherited, such as BASH_ENV, shapes what bash reads.
  so.env = {"PATH=/usr/bin:/bin"};
  auto out = common::CaptureOutput(so);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "o.brien|" + home + "|" + term + "|h'ost");
  EXPECT_FALSE(common::PathExists(marker));
}

TEST_F(RcFileTest, RefusesAPrefixWithASlashAndLeavesNothingBehind) {
  // Every prefix contains '/', and one would climb to the parent. Each must be refused with the
  // pattern named in the error.
  for (const std::string prefix : {"../bashrc-", "sub/bashrc-", "/"}) {
    settings_.bash.temp_rcfile_prefix = prefix;
    auto path = createTempBashrc("alice.smith", "/tmp", "box", settings_, dir_);
    ASSERT_FALSE(path) << prefix;
    EXPECT_EQ(path.error().Text(), "createtemp " + prefix + ": pattern contains path separator");
  }
  EXPECT_EQ(Entries(), 0u);
  // Shows that the "../" prefix created nothing in the parent directory either.
  EXPECT_FALSE(common::PathExists(dir_ + "/../bashrc-"));
}

TEST_F(RcFileTest, MissingDirectoryFailsWithTheSystemText) {
  auto path = createTempBashrc("alice.smith", "/tmp", "box", settings_, dir_ + "/missing");
  ASSERT_FALSE(path);
  // The error names the prefix plus "XXXXXX" under the given directory, in lowercase system-error
  // wording.
  EXPECT_EQ(path.error().Text(),
            "open " + dir_ + "/missing/bashrc-XXXXXX: no such file or directory");
}

TEST(ChildEnvTest, BridgeEntriesThenTheDaemonsWithoutTheKeyServiceToken) {
  auto env = childEnv("alice.smith", "/home/alice.smith", "192.0.2.7", "127.0.0.1:2222",
                      "NIRV/2.0-PQ-ONLY",
                      {"PATH=/bin", "ZRK41_TOKEN=secret", "TERM=screen", "ZRK41_TOKEN_X=kept"});
  // The bridge's own entries come first, then the daemon's entries in their order. Only the exact
  // ZRK41_TOKEN name is dropped; ZRK41_TOKEN_X stays, and the daemon's TERM=screen stays alongside
  // the bridge's TERM.
  const std::vector<std::string> want = {
      "USER=alice.smith",
      "HOME=/home/alice.smith",
      "SHELL=/bin/bash",
      "TERM=xterm-256color",
      "COLORTERM=truecolor",
      "SSH_CLIENT=192.0.2.7",
      "SSH_CONNECTION=192.0.2.7 127.0.0.1:2222",
      "QUANTUM_RESISTANT=true",
      "NIRV_PROTOCOL_MODE=NIRV/2.0-PQ-ONLY",
      "PROMPT_COMMAND=",
      "PS1=\\[\\e[32m\\]\\u@\\h\\[\\e[0m\\]:\\[\\e[34m\\]\\w\\[\\e[0m\\]\\$ ",
      "PS2=> ",
      "PS4=+ ",
      "BASH_ENV=",
      "ENV=",
      "PATH=/bin",
      "TERM=screen",
      "ZRK41_TOKEN_X=kept",
  };
  EXPECT_EQ(env, want);
  // The prompt's backslash escapes stay literal characters: "PS1=" is 4 bytes, and the sequences
  // make up the other 49, for 53 in total.
  EXPECT_EQ(want[10].size(), 53u);
}

TEST(HomeDirTest, FallsBackToTheDaemonsHomeThenTmp) {
  // Names with neither a /home directory nor an account; 250 bytes still
  // fit in one file name, so /home/<name> simply does not exist.
  for (const std::string& nobody : {std::string("zq.nosuchuserxq"), std::string(250, 'z')}) {
    ASSERT_FALSE(common::PathExists("/home/" + nobody));
    // With no /home entry and no account, the daemon's home is used. When that is empty, the
    // result is /tmp.
    EXPECT_EQ(getUserHomeDir(nobody, "/srv/daemon"), "/srv/daemon");
    EXPECT_EQ(getUserHomeDir(nobody, ""), "/tmp");
  }
  // An account whose directory exists outside /home.
  if (!common::PathExists("/home/root") && common::PathExists("/root")) {
    EXPECT_EQ(getUserHomeDir("root", "/srv/daemon"), "/root");
  }
}

TEST(HomeDirTest, ACandidateThatCannotBeLookedAtIsAnError) {
  // 256 bytes exceed the longest file name (255): stat fails with
  // ENAMETOOLONG, which says nothing about whether such a home exists.
  const std::string name(256, 'z');
  auto home = getUserHomeDir(name, "/srv/daemon");
  ASSERT_FALSE(home.has_value()) << *home;
  EXPECT_EQ(home.error().Text(), "stat /home/" + name + ": file name too long");
}

TEST(InputCheckTest, PastedCommandNamesTheLastPathElementOfTheFirstWord) {
  struct Case {
    std::string chunk;
    std::optional<std::string> want;
  };
  // A chunk with no line end gives nullopt. A blank line, or a first word ending in '/', gives "".
  // Leading blanks and tabs are skipped, and only the first line's first word counts.
  const Case cases[] = {
      {"ls -la", std::nullopt},         {"ls -la\n", "ls"}, {"  /usr/bin/rm -rf x\r", "rm"},
      {"\tcat\tfile\r\n", "cat"},       {" \n", ""},        {"a/b/\n", ""},
      {"echo one\necho two\n", "echo"},
  };
  for (const auto& c : cases) EXPECT_EQ(pastedCommand(c.chunk), c.want) << c.chunk;
  // Matching is exact and case-sensitive, with no prefix match, and an empty list allows nothing.
  EXPECT_TRUE(isCommandAllowed("ls", {"cat", "ls"}));
  EXPECT_FALSE(isCommandAllowed("LS", {"ls"}));
  EXPECT_FALSE(isCommandAllowed("l", {"ls"}));
  EXPECT_FALSE(isCommandAllowed("ls", {}));
}

// Only "NIRV/2.0-PQ-ONLY" picks the pure post-quantum pair; every other mode tried, including the
// empty string, gets the hybrid pair.
TEST(WelcomeTest, FallbackPairsFollowTheMode) {
  EXPECT_EQ(FallbackBannerTexts("NIRV/2.0-PQ-ONLY").encryption, "Kyber1024 (NIST PQC standard)");
  EXPECT_EQ(FallbackBannerTexts("NIRV/2.0-PQ-ONLY").authentication,
            "Dilithium5 (NIST PQC standard)");
  for (const std::string mode : {"NIRV/2.0-PQ-HYBRID", "NIRV/1.0", ""}) {
    EXPECT_EQ(FallbackBannerTexts(mode).encryption, "X25519 + Kyber1024 Hybrid (NIST compliant)");
    EXPECT_EQ(FallbackBannerTexts(mode).authentication,
              "Ed25519 + Dilithium5 Hybrid (NIST compliant)");
  }
}

}  // namespace
}  // namespace bash
