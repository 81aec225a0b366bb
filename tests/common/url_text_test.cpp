/*
 * Checks url_userinfo and without_userinfo on URLs with and without a scheme. The credentials run
 * up to the last '@' inside the authority. An '@' in the path, query or fragment is left alone, as
 * is text that is not a URL.
 */
#include "common/url_text.hpp"

#include <gtest/gtest.h>

namespace morlith {
namespace {

TEST(UrlText, CredentialsLeaveTheAuthorityOnly) {
  struct Case {
    std::string_view url, userinfo, without;
  };
  const Case cases[] = {
      {"https://u:p@host:1/x?q=a@b", "u:p", "https://host:1/x?q=a@b"},
      {"https://u:p@api.example/v1?x=@", "u:p", "https://api.example/v1?x=@"},
      {"ftp://user@host", "user", "ftp://host"},
      {"http://user@h:8080", "user", "http://h:8080"},
      {"u:p@host:9", "u:p", "host:9"},
      {"http://a@b@host/", "a@b", "http://host/"},  // the last '@' ends the credentials
      {"http://host/a@b", "", "http://host/a@b"},
      {"http://host#f@g", "", "http://host#f@g"},
      {"localhost:8080", "", "localhost:8080"},
      {"not a url", "", "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_userinfo(c.url), c.userinfo);
    EXPECT_EQ(without_userinfo(c.url), c.without);
  }
}

}  // namespace
}  // namespace morlith
