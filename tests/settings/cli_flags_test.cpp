/*
 * Checks the server's command-line parser against tables of accepted and refused argument lists.
 * Each case goes through Parse, which puts the program name in front and hands a C-style argv to
 * settings::ParseCommandLine. The outcome's kind tells ok, error and help apart, flags holds the
 * parsed values, and output holds the text to print. Error and help outputs are compared whole
 * against settings::Usage, so any change to a message or to the usage text shows up here.
 * ParseGoInt's integer grammar and the in-place wiping of secret arguments through WipeSecretArgs
 * are tested on their own.
 */
#include "settings/cli_flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Kind = settings::ParseOutcome::Kind;

// Takes args by value, so this function owns the strings whose c_str pointers make up argv; those
// pointers are valid only until it returns.
settings::ParseOutcome Parse(std::vector<std::string> args) {
  // The parser reads this slot as the program name, and the expected error and help texts below
  // use the same name, so the two must match.
  args.insert(args.begin(), "nirv-server");
  std::vector<const char*> argv;
  // The pointers are taken only after the insert above, because the insert may move the strings
  // and leave earlier pointers dangling.
  for (const auto& a : args) argv.push_back(a.c_str());
  return settings::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Every row must parse to kOk and yield exactly the listed index, secret and debug. The number
// rows trace the accepted grammar: 0x4d2 is 4*256+13*16+2 = 1234, 0b10011010010 is
// 1024+128+64+16+2 = 1234, 0o2322 is 2*512+3*64+2*8+2 = 1234, and 0001234 read as octal is
// 512+128+24+4 = 668.
TEST(CliFlagsTest, FormsTable) {
  struct Case {
    std::vector<std::string> args;
    int64_t index;
    std::string secret;
    bool debug;
  };
  const std::vector<Case> cases = {
      {{"-index", "1234"}, 1234, "", false},
      {{"--index", "1234"}, 1234, "", false},
      {{"-index=1234"}, 1234, "", false},
      {{"--index=1234"}, 1234, "", false},
      {{"-index", "0x4d2"}, 1234, "", false},
      {{"-index", "0X4D2"}, 1234, "", false},
      {{"-index", "0001234"}, 668, "", false},  // a leading 0 means octal
      {{"-index", "0o2322"}, 1234, "", false},
      {{"-index", "0b10011010010"}, 1234, "", false},
      {{"-index", "1_234"}, 1234, "", false},
      {{"-index", "0x_4d2"}, 1234, "", false},
      {{"-index", "+1234"}, 1234, "", false},
      {{"-index", "-5"}, -5, "", false},
      {{"-index", "1", "-index", "2"}, 2, "", false},  // last one wins
      {{"-debug"}, 0, "", true},
      {{"-debug=true"}, 0, "", true},
      {{"-debug=T"}, 0, "", true},
      {{"-debug=1"}, 0, "", true},
      {{"-debug", "-debug=false"}, 0, "", false},
      {{"-debug=FALSE"}, 0, "", false},
      {{"-index", "7", "--"}, 7, "", false},        // "--" with nothing after it
      {{"-secret", "-index"}, 0, "-index", false},  // a text value may start with a dash
      {{"-secret="}, 0, "", false},
      {{"-secret=a=b"}, 0, "a=b", false},
  };
  for (const auto& c : cases) {
    // All rows share one loop, so the argument list labels whichever row fails.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Parse(c.args);
    // ASSERT ends the whole test at the first row that does not parse, and the streamed output
    // shows which rule refused it.
    ASSERT_EQ(r.kind, Kind::kOk) << r.output;
    EXPECT_EQ(r.flags.index, c.index);
    EXPECT_EQ(r.flags.secret, c.secret);
    EXPECT_EQ(r.flags.debug, c.debug);
  }
}

// With no arguments every field takes its default. The second parse mixes one and two dashes, the
// spaced and "=" forms and a bare boolean, so that each flag is shown to reach its own field.
TEST(CliFlagsTest, DefaultsAndEveryFlag) {
  auto d = Parse({});
  ASSERT_EQ(d.kind, Kind::kOk);
  EXPECT_EQ(d.flags.config, "config/nirv-server/settings.json");
  EXPECT_EQ(d.flags.config_dir, "config/nirv-server");
  EXPECT_EQ(d.flags.zrk41_addr, "localhost:9990");
  EXPECT_EQ(d.flags.index, 0);
  EXPECT_FALSE(d.flags.auto_approve || d.flags.zrk41_https || d.flags.debug);

  auto r = Parse({"-config", "c.json", "-config-dir=d", "-passphrase", "p", "-auto-approve",
                  "--zrk41-addr", "h:1", "-zrk41-https=true"});
  ASSERT_EQ(r.kind, Kind::kOk) << r.output;
  EXPECT_EQ(r.flags.config, "c.json");
  EXPECT_EQ(r.flags.config_dir, "d");
  EXPECT_EQ(r.flags.passphrase, "p");
  EXPECT_EQ(r.flags.zrk41_addr, "h:1");
  EXPECT_TRUE(r.flags.auto_approve);
  EXPECT_TRUE(r.flags.zrk41_https);
}

// A refused list yields kError and an output made of one message line, a newline, then the full
// usage text. An unknown name is reported with one dash even when it was given with two. A stray
// word gets a different message after a boolean flag, after a secret value, or elsewhere.
TEST(CliFlagsTest, ErrorsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // first line of the output
  };
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-index", "12a"}, "invalid value \"12a\" for flag -index: parse error"},
      {{"-index="}, "invalid value \"\" for flag -index: parse error"},
      {{"-index", "1__2"}, "invalid value \"1__2\" for flag -index: parse error"},
      {{"-index", "_12"}, "invalid value \"_12\" for flag -index: parse error"},
      {{"-index", "12_"}, "invalid value \"12_\" for flag -index: parse error"},
      {{"-index", "08"}, "invalid value \"08\" for flag -index: parse error"},
      {{"-index", "0x"}, "invalid value \"0x\" for flag -index: parse error"},
      {{"-index", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -index: value out of range"},
      {{"-index"}, "flag needs an argument: -index"},
      {{"-secret"}, "flag needs an argument: -secret"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"---index"}, "bad flag syntax: ---index"},
      {{"-=1"}, "bad flag syntax: -=1"},
      // Words that are neither flags nor values: refused wherever they stand.
      {{"-index", "1000", "extra"},
       "argument \"extra\" is not a flag: nirv-server takes flags only"},
      {{"extra", "-index", "1234"},
       "argument \"extra\" is not a flag: nirv-server takes flags only"},
      {{"-index", "7", "-", "-index", "8"},
       "argument \"-\" is not a flag: nirv-server takes flags only"},
      {{"-index", "7", "--", "-index", "8"},
       "argument \"-index\" is not a flag: nirv-server takes flags only"},
      {{"-index", "1000", "1001"}, "argument \"1001\" is not a flag: nirv-server takes flags only"},
      // A boolean takes no separate value.
      {{"-debug", "false", "-index", "1234"},
       "argument \"false\" is not a flag: a boolean flag takes its value after \"=\", as in "
       "-debug=false"},
      {{"-zrk41-https", "0"},
       "argument \"0\" is not a flag: a boolean flag takes its value after \"=\", as in "
       "-zrk41-https=0"},
      {{"-debug=true", "false"}, "argument \"false\" is not a flag: nirv-server takes flags only"},
      // The rest of an unquoted secret is not shown.
      {{"-index", "1000", "-secret", "two", "words"},
       "an argument after the -secret value is not a flag: put a value that holds blanks in "
       "quotes"},
      {{"-passphrase=open", "sesame", "-index", "1000"},
       "an argument after the -passphrase value is not a flag: put a value that holds blanks in "
       "quotes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Parse(c.args);
    ASSERT_EQ(r.kind, Kind::kError);
    // Comparing the whole output checks the message and also that the usage text follows it
    // unchanged.
    EXPECT_EQ(r.output, c.message + "\n" + settings::Usage("nirv-server"));
  }
}

// A help flag wins in any of its four spellings. The valid -index before it and the unknown -nope
// after it do not make the outcome an error, and the output is the usage text alone, with no
// message line.
TEST(CliFlagsTest, HelpAndUsage) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    auto r = Parse({"-index", "1234", h, "-nope"});
    EXPECT_EQ(r.kind, Kind::kHelp) << h;
    EXPECT_EQ(r.output, settings::Usage("nirv-server"));
  }
  // Usage names the program exactly as passed, path included. Flags are listed in name order, and
  // booleans carry no type word. A default is shown only for string flags that have a non-empty
  // one, so -index, whose default is 0, shows none.
  EXPECT_EQ(settings::Usage("./nirv-server"),
            "Usage of ./nirv-server:\n"
            "  -auto-approve\n"
            "    \tAccepted for compatibility; changes nothing\n"
            "  -config string\n"
            "    \tPath to settings file (default \"config/nirv-server/settings.json\")\n"
            "  -config-dir string\n"
            "    \tConfiguration directory (default \"config/nirv-server\")\n"
            "  -debug\n"
            "    \tEnable debug logging\n"
            "  -index int\n"
            "    \tServer index (1000-9999999) - REQUIRED\n"
            "  -passphrase string\n"
            "    \tOptional passphrase for a first start (a restart from the share set does "
            "not use it)\n"
            "  -secret string\n"
            "    \tMaster secret for a first start (will prompt if empty and no bootstrap file; "
            "a restart from the share set does not use it)\n"
            "  -zrk41-addr string\n"
            "    \tAccepted for compatibility; changes nothing (the key-service address of a "
            "registration flow that no flag starts) (default \"localhost:9990\")\n"
            "  -zrk41-https\n"
            "    \tAccepted for compatibility; changes nothing\n");
}

// The edges of the grammar: 9223372036854775807 is INT64_MAX and -9223372036854775808 is
// INT64_MIN, and both are accepted. One step below INT64_MIN is "value out of range", not a parse
// error. "0_7" allows an underscore after the octal leading 0 and yields 7.
TEST(CliFlagsTest, ParseGoIntBounds) {
  EXPECT_EQ(*settings::ParseGoInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*settings::ParseGoInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(settings::ParseGoInt("-9223372036854775809").error().Text(), "value out of range");
  EXPECT_EQ(*settings::ParseGoInt("0"), 0);
  EXPECT_EQ(*settings::ParseGoInt("0_7"), 7);
  EXPECT_EQ(settings::ParseGoInt("+").error().Text(), "parse error");
  EXPECT_EQ(settings::ParseGoInt("0b2").error().Text(), "parse error");
}

// argv is built from mutable std::string buffers because WipeSecretArgs writes into the argument
// text itself. Only the value bytes are overwritten: the ten bytes of "topsecret1" become ten x
// and "pass" becomes four. The flag names and the -index value stay as they were.
TEST(CliFlagsTest, SecretValuesAreWipedInPlace) {
  std::string a0 = "nirv-server", a1 = "-secret=topsecret1", a2 = "--passphrase", a3 = "pass",
              a4 = "-index", a5 = "1234";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data()};
  // Called directly rather than through Parse, so the argv buffers outlive the parse and can be
  // wiped afterwards.
  auto r = settings::ParseCommandLine(6, argv);
  ASSERT_EQ(r.kind, Kind::kOk);
  EXPECT_EQ(r.flags.secret, "topsecret1");
  EXPECT_EQ(r.flags.passphrase, "pass");
  // The recorded spans are applied to the same argv the parse read; the parsed flags keep the real
  // text.
  settings::WipeSecretArgs(argv, r.flags.secret_spans);
  EXPECT_STREQ(argv[1], "-secret=xxxxxxxxxx");
  EXPECT_STREQ(argv[2], "--passphrase");
  EXPECT_STREQ(argv[3], "xxxx");
  EXPECT_STREQ(argv[5], "1234");
  EXPECT_EQ(r.flags.secret, "topsecret1");  // the parsed copy is kept
}

}  // namespace
