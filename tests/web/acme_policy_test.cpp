#include <gtest/gtest.h>

#include <cerrno>

#include "web/acme.h"

namespace wgbox::web {
namespace {

// Host policy, checked before anything is obtained.
TEST(AcmeHostPolicy, Table) {
  AcmeSettings s;
  s.host = "wg.example.org";
  AcmeManager m(s);
  struct Case {
    const char* name;
    bool validation;
    const char* error;
    int code;
  };
  const Case cases[] = {
      {"", false, "acme/autocert: missing server name", 0},
      {"wg", false, "acme/autocert: server name component count invalid", 0},
      {"evil.example.org", false, "acme/autocert: host \"evil.example.org\" is not in the host list", 0},
      {"WG.Example.ORG.", false, "acme/autocert: certificate for \"wg.example.org\" is being obtained", EAGAIN},
      {"wg.example.org", true, "acme/autocert: no token cert for \"wg.example.org\"", 0},
  };
  for (const auto& c : cases) {
    auto r = m.Pick(c.name, c.validation);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().code, c.code);
  }
}

}  // namespace
}  // namespace wgbox::web
