// The one "https, or plain http only to this machine" rule, and the relay's refusal text.
#include "net/url_rules.h"

#include <gtest/gtest.h>

namespace sorv_lib {
namespace {

TEST(UrlRules, HttpsAnywherePlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto c : {
           Case{"https://api.sorvanel.app", true},
           Case{"https://relay.example.com:8443/", true},
           Case{"HTTPS://API.SORVANEL.APP", true},
           Case{"http://127.0.0.1:8080", true},
           Case{"http://[::1]:9000/", true},
           Case{"http://localhost", true},
           Case{"http://LocalHost:1234", true},
           Case{"http://api.sorvanel.app", false},
           Case{"http://127.evil.example/", false},
           Case{"http://127.0.0.1.nip.io", false},
           Case{"http://localhost.example.com", false},
           Case{"http://127.0.0.1@evil.example/", false},
           Case{"http://127.0.0.2/", false},
           Case{"http://10.0.0.1/u", false},
           Case{"ftp://127.0.0.1", false},
           Case{"file:///usr/bin/sorvanel", false},
           Case{"https://", false},
           Case{"not a url", false},
           Case{"", false},
       }) {
    EXPECT_EQ(https_or_loopback_url(c.url), c.allowed) << c.url;
    // check_relay_url must agree with https_or_loopback_url on every case, and each refusal
    // carries the same fixed text whatever the reason.
    auto checked = check_relay_url(c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().text(),
                "backend_url_insecure: the backend URL (proxy_url) must start with https:// — "
                "http:// only for 127.0.0.1, [::1] or localhost.");
    }
  }
}

}  // namespace
}  // namespace sorv_lib
