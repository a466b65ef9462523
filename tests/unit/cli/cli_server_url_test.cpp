#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/http_client.h"

namespace vexa::cli {
namespace {

struct Row {
  const char* text;
  const char* url;  // "": refused
  bool is_exposed = false;
};

constexpr Row kRows[] = {
    {"https://nas", "https://nas"},
    {"https://NAS:443/", "https://nas"},
    {"https://nas:8443///", "https://nas:8443"},
    {"https://nas/vexa/", "https://nas/vexa"},
    {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
    {"http://127.255.0.9", "http://127.255.0.9"},
    {"http://localhost:80", "http://localhost"},
    {"http://[::1]:1", "http://[::1]:1"},
    {"http://nas", "http://nas", true},
    {"http://128.0.0.1", "http://128.0.0.1", true},
    {"http://[::2]", "http://[::2]", true},
    {"http://[::ffff:10.0.0.1]", "http://[::ffff:10.0.0.1]", true},
    {"http://127.0.0.1.example", "http://127.0.0.1.example", true},
    {"http://localhost.example", "http://localhost.example", true},
    {"", ""},
    {"nas", ""},
    {"nas:8443", ""},
    {"ftp://nas", ""},
    {"file:///etc/passwd", ""},
    {"https://", ""},
    {"https://alice@nas", ""},
    {"https://alice:secret@nas", ""},
    {"https://nas?x=1", ""},
    {"https://nas#x", ""},
    {"https://nas:0x1", ""},
    {"https://nas:65536", ""},
    {"https://na s", ""},
    {"https://nas\r\nX: y", ""},
    {"https://n\xc3\xa4s", ""},
};

TEST(ServerUrl, Rows_AreAcceptedOrRefused) {
  for (const Row& row : kRows) {
    const Result<Endpoint> endpoint = ParseServerUrl(row.text);
    EXPECT_EQ(endpoint.ok(), *row.url != '\0') << row.text;
    if (!endpoint) {
      EXPECT_EQ(endpoint.error().code(), ErrorCode::kInvalid);
      EXPECT_THAT(endpoint.error().ToString(), ::testing::Not(::testing::HasSubstr("secret")));
      continue;
    }
    EXPECT_EQ(endpoint->url, row.url) << row.text;
    EXPECT_EQ(IsExposed(*endpoint), row.is_exposed) << row.text;
  }
}

TEST(ServerUrl, UnixSocket_IsNotExposed) { EXPECT_FALSE(IsExposed({"", "/run/vexad/vexad.sock"})); }

TEST(Token, Token_CharactersThatChangeRequests_AreInvalid) {
  EXPECT_TRUE(IsValidToken("aZ09-_.~+/="));
  EXPECT_TRUE(IsValidToken(std::string(4096, 'x')));
  for (const std::string& token : {std::string(), std::string("a b"), std::string("a\r\nX: y"), std::string("a\0b", 3),
                                   std::string("\xc3\xa4"), std::string("a\x7f"), std::string(4097, 'x')}) {
    EXPECT_FALSE(IsValidToken(token));
  }
}

}  // namespace
}  // namespace vexa::cli
