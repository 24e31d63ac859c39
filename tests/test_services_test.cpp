// What these tests catch: a release build that takes a service double's certificate
// or port from its environment (anyone who can set a variable could then point the
// program's synchronization at a server of their choosing), a test build that drops
// them, and a port that is not a plain number reaching the page as script text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "framework/gtk/test_services.h"

namespace qavo {
namespace {

struct Environment {
  std::map<std::string, std::string> values;
  const char* operator()(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  }
};

const Environment kBoth{{{"QAVO_TEST_SYNC_CERT_FILE", "/tmp/double/server.pem"}, {"QAVO_TEST_SYNC_PORT", "40123"}}};

TEST(TestServices, AReleaseBuildIgnoresTheVariables) {
  auto services = test_services(false, kBoth);
  ASSERT_TRUE(services.ok());
  EXPECT_TRUE(services->trusted_certificates.empty());
  EXPECT_TRUE(services->scripts.empty());
  // Not even a port it could not read.
  EXPECT_TRUE(test_services(false, Environment{{{"QAVO_TEST_SYNC_PORT", "not a port"}}}).ok());
}

TEST(TestServices, ThisBuildIsATestBuild) { EXPECT_TRUE(kTestBuild); }

TEST(TestServices, ATestBuildTrustsTheCertificateForLoopbackAndHandsThePortToThePage) {
  auto services = test_services(true, kBoth);
  ASSERT_TRUE(services.ok()) << services.error();
  ASSERT_EQ(services->trusted_certificates.size(), 1u);
  EXPECT_EQ(services->trusted_certificates[0].host, "127.0.0.1");
  EXPECT_EQ(services->trusted_certificates[0].pem, "/tmp/double/server.pem");
  ASSERT_EQ(services->scripts.size(), 1u);
  EXPECT_EQ(services->scripts[0], "Object.defineProperty(window, '__qavoTestSyncPort', { value: 40123 });");
}

TEST(TestServices, UnsetOrEmptyVariablesGiveNothing) {
  for (const Environment& environment :
       {Environment{}, Environment{{{"QAVO_TEST_SYNC_CERT_FILE", ""}, {"QAVO_TEST_SYNC_PORT", ""}}}}) {
    auto services = test_services(true, environment);
    ASSERT_TRUE(services.ok());
    EXPECT_TRUE(services->trusted_certificates.empty());
    EXPECT_TRUE(services->scripts.empty());
  }
}

TEST(TestServices, APortThatIsNotOneIsRefusedWithItsVariable) {
  for (const char* port : {"0", "65536", "99999999999", "-1", "+80", " 8143", "8143 ", "81.43", "0x50", "8143;alert(1)"}) {
    auto services = test_services(true, Environment{{{"QAVO_TEST_SYNC_PORT", port}}});
    ASSERT_FALSE(services.ok()) << port;
    EXPECT_EQ(services.error(), "QAVO_TEST_SYNC_PORT must be a port number from 1 to 65535") << port;
  }
  EXPECT_TRUE(test_services(true, Environment{{{"QAVO_TEST_SYNC_PORT", "1"}}}).ok());
  EXPECT_TRUE(test_services(true, Environment{{{"QAVO_TEST_SYNC_PORT", "65535"}}}).ok());
}

}  // namespace
}  // namespace qavo
