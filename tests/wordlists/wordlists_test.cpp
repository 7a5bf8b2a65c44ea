/*
 * Tests of the built-in word lists: their sizes and published checksums, the exact form of each
 * list's text, and how LoadAndVerify and LoadAndVerifyAll treat changed bytes, wrong counts,
 * duplicates and unparsable checksum JSON. Most tests are table-driven, with SCOPED_TRACE naming
 * the failing row. Expected digests are the tests' own constants or are computed here with the
 * crypto library, so an entry can be made to match any text.
 */
#include "wordlists/wordlists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/crypto.h"

namespace wordlists {
namespace {

// SHA3-512 of the BIP-39 English list without a final LF, as published with
// the list (tests' own data, not computed by the code under test).
constexpr char kBip39Sha3_512[] =
    "0ff419a03f2ad690f06a5d012a98c8bac718fc997c93d6cc48bf9620d39558579453892d8e7f1b2699e99e112545"
    "958c765b4c7d760bcceac0b4a78b069d1418";

// The digest is the lower-case hex SHA3-512 of exactly the given bytes, so the entry matches the
// text and only the count decides whether the count check passes.
ListChecksum EntryFor(std::string_view text, int64_t count) {
  return {"x.txt", "SHA3-512", crypto::HexEncode(crypto::Sha3_512(crypto::AsBytes(text))), count};
}

TEST(Wordlists, BuiltinListsPassAndArePublished) {
  ASSERT_TRUE(VerifyWordlists().has_value());
  EXPECT_EQ(FirstNames().size(), 9000u);
  EXPECT_EQ(LastNames().size(), 9000u);
  EXPECT_EQ(FingerprintWords().size(), 2048u);

  auto info = GetWordlistInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->at("firstname").count, 9000);
  EXPECT_EQ(info->at("lastname").count, 9000);
  EXPECT_EQ(info->at("fingerprint").count, 2048);
  EXPECT_EQ(info->at("fingerprint").algorithm, "SHA3-512");
  EXPECT_EQ(info->at("fingerprint").checksum, kBip39Sha3_512);
}

TEST(Wordlists, FingerprintListIsBip39English) {
  std::string_view text = BuiltinTexts().fingerprint;
  // The digest covers the exact bytes, so both the size and the missing final LF are fixed by the
  // published checksum.
  EXPECT_EQ(text.size(), 13115u);
  EXPECT_NE(text.back(), '\n');
  const auto& words = FingerprintWords();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  for (const auto& w : words) {
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 8u);
    // Only ASCII lower-case letters, so byte order and alphabetical order agree for these words.
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
}

struct NameForm {
  const char* name;
  std::string_view text;
  const std::vector<std::string>* words;
  size_t min_len, max_len;
  std::vector<std::string> head;
  std::string tail;
};

TEST(Wordlists, NameListsHaveTheirForm) {
  const NameForm forms[] = {
      {"firstname",
       BuiltinTexts().firstname,
       &FirstNames(),
       5,
       7,
       {"Aaazure", "Aarimor", "Aarmor"},
       "Zyoay"},
      {"lastname",
       BuiltinTexts().lastname,
       &LastNames(),
       6,
       9,
       {"Aairliked", "Aangel", "Aantilion"},
       "Zwordful"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const auto& w = *f.words;
    ASSERT_EQ(w.size(), 9000u);
    // Every line, the last included, ends in LF; nothing else separates words.
    std::string joined;
    // Appending an LF after each word rebuilds the text only if no word is empty and nothing but
    // LF separates the words.
    for (const auto& s : w) joined += s + "\n";
    EXPECT_EQ(joined, f.text);
    EXPECT_TRUE(std::equal(f.head.begin(), f.head.end(), w.begin()));
    EXPECT_EQ(w.back(), f.tail);
    // A pair where the later word is not greater catches both duplicates and out-of-order words;
    // comparison is byte-wise, so an upper-case first letter sorts before any lower-case one.
    EXPECT_TRUE(std::adjacent_find(w.begin(), w.end(),
                                   [](const auto& a, const auto& b) { return !(a < b); }) ==
                w.end())
        << "not strictly ascending";
    for (const auto& s : w) {
      ASSERT_GE(s.size(), f.min_len) << s;
      ASSERT_LE(s.size(), f.max_len) << s;
      // One upper-case ASCII letter first, then only lower-case ASCII letters.
      ASSERT_TRUE(s[0] >= 'A' && s[0] <= 'Z') << s;
      ASSERT_TRUE(std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
          << s;
    }
  }
}

TEST(Wordlists, DigestCountAndDuplicateChecks) {
  const std::string fp(BuiltinTexts().fingerprint);
  const ListChecksum builtin = EntryFor(fp, 2048);
  ASSERT_EQ(builtin.Checksum, kBip39Sha3_512);

  std::string crlf = fp;
  // After the CR goes in, the LF sits at p + 1, so the search resumes at p + 2; "a\nb\n" becomes
  // "a\r\nb\r\n".
  for (size_t p = crlf.find('\n'); p != std::string::npos; p = crlf.find('\n', p + 2)) {
    crlf.insert(p, "\r");
  }
  std::string upper = builtin.Checksum;
  // Same digest in upper-case hex: it is rejected, so the comparison is case-sensitive.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Five lines in which beta is the first word met a second time, so the error names beta and not
  // alpha.
  const std::string dup = "alpha\nbeta\ngamma\nbeta\nalpha\n";
  const std::string mismatch_prefix = "fingerprint wordlist checksum mismatch:\n  expected: ";

  struct Case {
    const char* label;
    std::string text;
    ListChecksum entry;
    std::string want_error;  // prefix; empty means success
  };
  const Case cases[] = {
      {"builtin", fp, builtin, ""},
      {"added final LF", fp + "\n", builtin, mismatch_prefix},
      {"CR LF line ends", crlf, builtin, mismatch_prefix},
      {"upper-case digest", fp, {"f", "SHA3-512", upper, 2048}, mismatch_prefix},
      {"count",
       fp,
       {"f", "SHA3-512", builtin.Checksum, 2047},
       "fingerprint wordlist count mismatch: expected 2047, got 2048"},
      {"duplicate", dup, EntryFor(dup, 5), "fingerprint wordlist contains duplicate: beta"},
      {"count before duplicate", dup, EntryFor(dup, 4),
       "fingerprint wordlist count mismatch: expected 4, got 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = LoadAndVerify("fingerprint", c.text, c.entry);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->size(), 2048u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text().substr(0, c.want_error.size()), c.want_error);
    }
  }

  // The full message gives the expected digest, then the digest of the text actually given, then a
  // warning line.
  auto bad = LoadAndVerify("fingerprint", fp + "\n", builtin);
  EXPECT_EQ(bad.error().Text(), mismatch_prefix + builtin.Checksum +
                                    "\n  got:      " + EntryFor(fp + "\n", 0).Checksum +
                                    "\n  ⚠️  FILE MAY BE TAMPERED!");
}

TEST(Wordlists, AllOrNothing) {
  ListTexts texts = BuiltinTexts();
  auto all = LoadAndVerifyAll(BuiltinChecksumsJson(), texts);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->first_names, FirstNames());

  // First names pass, last names fail: nothing comes back.
  const std::string tampered = std::string(texts.lastname) + "Extra\n";
  texts.lastname = tampered;
  auto partial = LoadAndVerifyAll(BuiltinChecksumsJson(), texts);
  ASSERT_FALSE(partial.has_value());
  // The error names the last-name list: the first names passed, yet the whole call fails and
  // returns no lists.
  EXPECT_TRUE(partial.error().Text().starts_with("lastname wordlist checksum mismatch"));

  auto unparsable = LoadAndVerifyAll("{not json", BuiltinTexts());
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().Text().starts_with("failed to parse checksums: "));

  // The count is a JSON string instead of a number, which fails parsing even though the other
  // fields are strings.
  auto wrong_type = ParseChecksums(R"({"firstname":{"file":"a","algorithm":"b","checksum":"c",
      "count":"9000"},"lastname":{},"fingerprint":{}})");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(wrong_type.error().Text().starts_with("failed to parse checksums: "));
}

TEST(Wordlists, ChecksumRecordKeepsItsFields) {
  auto record = ParseChecksums(BuiltinChecksumsJson());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Firstname.Count, 9000);
  EXPECT_EQ(record->Lastname.Count, 9000);
  EXPECT_EQ(record->Fingerprint.Count, 2048);
  EXPECT_EQ(record->Fingerprint.Checksum, kBip39Sha3_512);
  // A SHA3-512 digest is 64 bytes, which is 128 hex characters.
  for (const auto* e : {&record->Firstname, &record->Lastname, &record->Fingerprint}) {
    EXPECT_EQ(e->Algorithm, "SHA3-512");
    EXPECT_EQ(e->Checksum.size(), 128u);
  }
}

}  // namespace
}  // namespace wordlists
