// web-relay with no options and no port variables: it takes the fixed ports
// 8080 and 8443 (and names instance port 5010), so CTest runs these tests
// under the port locks.
#include <sys/wait.h>

#include <algorithm>

#include "loopback.h"
#include "relay_program_fixture.h"
#include "test_certificate.h"

namespace relay_test {
namespace {

TEST_F(WebRelayProgramTest, DefaultsServeHttp8080AndHttps8443ForLocalhost5010) {
  const TestCertificate certificate;
  ASSERT_TRUE(certificate.made());
  const struct {
    const char* name;
    const char* procVerb;
    bool linesShown;
  } cases[] = {{"INFO", nullptr, false}, {"VERB3", "PROC_VERB=-vvv", true}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto environment = certificate.environment();
    if (testCase.procVerb != nullptr) environment.push_back(testCase.procVerb);
    auto relay = startRelay({}, environment);
    ASSERT_TRUE(waitUntilListening(8080, kStartTimeout)) << relay->standardError();
    ASSERT_TRUE(waitUntilListening(8443, kStartTimeout)) << relay->standardError();
    EXPECT_EQ(stopWithSigint(*relay), 0);

    const auto log = callLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "vornix_Webserver_tcp2 8080 8443 localhost 5010"),
              log.end());
    const std::string error = relay->standardError();
    if (testCase.linesShown) {
      EXPECT_NE(error.find("VERB3 Web server listening on port 8080\n"), std::string::npos)
          << error;
      EXPECT_NE(error.find("VERB3 Web server listening on port 8443\n"), std::string::npos)
          << error;
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

}  // namespace
}  // namespace relay_test
