#include "addon/sshcheck/known_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"

namespace rarada::addon::sshcheck {
namespace {

using ::testing::HasSubstr;

// Two public keys; the hashed lines were written by OpenSSH's ssh-keygen -H
// for "example.org" (port 22) and "[::1]:2222".
const std::string kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIKWdNTTWJF5MBj2AwuLT0WzWhUtLvRdc4vcJAOmkwPDZ";
const std::string kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAILety98TUUzqh0O57hD35mRs5Kl0WNLlUXNw8MMzKkt2";
const std::string kHashedExample = "|1|TPu7r7aA3QslkjQfamN7zR4CO0o=|/NXVb5fVUuKJVoOdsDvLZGZk9uo=";
const std::string kHashedV6 = "|1|qX0XBuhjK3P+nBfQpvaOcy437jw=|uQp3R3mt4Ls8siIWj/00DjTDAFo=";

std::string Blob(const std::string& b64) { return base::Base64Decode(b64).value(); }

TEST(KnownHostsTest, WhichEntriesMatchAnAddress) {
  struct Case {
    std::string name;
    std::string file;
    std::string address;
    std::string key;
    std::string error;  // a part of it; empty: accepted
  };
  const std::string a = " ssh-ed25519 " + kKeyA;
  const std::string b = " ssh-ed25519 " + kKeyB;
  const std::vector<Case> cases = {
      {"plain name on port 22", "example.org" + a + " comment here\n", "example.org:22", kKeyA, ""},
      {"names compare without case", "Example.ORG" + a + "\n", "EXAMPLE.org:22", kKeyA, ""},
      {"plain name is not for another port", "example.org" + a + "\n", "example.org:2222", kKeyA, "has no entry for [example.org]:2222"},
      {"bracketed port", "[example.org]:2222" + a + "\n", "example.org:2222", kKeyA, ""},
      {"bracketed port 22 is the plain name", "[Example.org]:22" + a + "\n", "example.org:22", kKeyA, ""},
      {"bracketed port is not for port 22", "[example.org]:2222" + a + "\n", "example.org:22", kKeyA, "has no entry for example.org"},
      {"one of several patterns", "other.org,example.org,192.0.2.1" + a + "\n", "192.0.2.1:22", kKeyA, ""},
      {"IPv6 on port 22", "2001:db8::1" + a + "\n", "[2001:db8::1]:22", kKeyA, ""},
      {"wildcards", "*.example.org,host?.test" + a + "\n", "host7.test:22", kKeyA, ""},
      {"wildcard needs a dot", "*.example.org" + a + "\n", "example.org:22", kKeyA, "has no entry"},
      {"negation wins", "*.example.org,!db.example.org" + a + "\n", "db.example.org:22", kKeyA, "has no entry"},
      {"hashed name", kHashedExample + a + "\n", "example.org:22", kKeyA, ""},
      {"hashed IPv6 with port", kHashedV6 + a + "\n", "[::1]:2222", kKeyA, ""},
      {"hashed entry is only its own name", kHashedExample + a + "\n", "example.com:22", kKeyA, "has no entry"},
      {"changed key", "example.org" + a + "\n", "example.org:22", kKeyB, "ssh-ed25519 host key of example.org does not match"},
      {"any of the host's keys", "example.org" + a + "\nexample.org" + b + "\n", "example.org:22", kKeyB, ""},
      {"revoked for every host", "example.org" + a + "\n@revoked other.org" + a + "\n", "example.org:22", kKeyA,
       "is revoked (kh:2)"},
      {"a host CA trusts no key", "@cert-authority example.org" + a + "\n", "example.org:22", kKeyA,
       "kh trusts example.org only through a host CA (kh:1)"},
      {"a host CA's patterns", "@cert-authority *.org,!example.org" + a + "\n", "example.org:22", kKeyA,
       "has no entry for example.org"},
      {"a host CA without the port", "@cert-authority example.org" + a + "\n", "example.org:2222", kKeyA,
       "only through a host CA"},
      {"a revoked host CA", "@cert-authority example.org" + b + "\n@revoked *" + b + "\n", "example.org:22", kKeyA,
       "the host CA of example.org (kh:1) is revoked (kh:2)"},
      {"a host CA beside a known key", "@cert-authority example.org" + b + "\nexample.org" + a + "\n",
       "example.org:22", kKeyA, ""},
      {"comments, blank lines and CR LF", "# a comment\n\n   \nexample.org" + a + "\r\n", "example.org:22", kKeyA, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = KnownHosts::Parse(c.file, "kh");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto checked = db->Check(c.address, Blob(c.key));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_THAT(checked.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(KnownHostsTest, MalformedLinesNameTheirLine) {
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"# ok\nexample.org ssh-ed25519\n", "kh:2: want hosts, key type and key"},
      {"example.org ssh-ed25519 not*base64\n", "kh:1: key is not valid base64"},
      {"example.org ssh-ed25519 AAAA\n", "kh:1: key is not a public key"},
      {"@marker example.org ssh-ed25519 " + kKeyA + "\n", "kh:1: unknown marker \"@marker\""},
      {"|1|x|y ssh-ed25519 " + kKeyA + "\n", "kh:1: malformed hashed host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto db = KnownHosts::Parse(c.file, "kh");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Text(), c.error);
  }
}

TEST(KnownHostsTest, AlgorithmsOfTheHostsKeysComeFirst) {
  // An RSA key ("ssh-rsa" inside its blob) asks for the SHA-2 signatures.
  const std::string rsa_blob_b64 = base::Base64Encode(std::string("\0\0\0\7ssh-rsa\0\0\0\1\1", 16));
  auto db = KnownHosts::Parse("example.org ssh-rsa " + rsa_blob_b64 + "\nother.org ssh-ed25519 " + kKeyA +
                                  "\nexample.org ssh-ed25519 " + kKeyA + "\nexample.org ssh-ed25519 " + kKeyB + "\n",
                              "kh");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(db->AlgorithmsFor("example.org:22"),
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519"}));
  EXPECT_TRUE(db->AlgorithmsFor("nowhere.org:22").empty());
}

}  // namespace
}  // namespace rarada::addon::sshcheck
