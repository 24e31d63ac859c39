// What a test build takes from the journeys' environment for its web context, and
// what a release build never does: the synchronization double's certificate, which
// the engine then accepts for 127.0.0.1 only (verification itself stays on), and
// the double's port, which the page then takes for its "local" service instead of
// the development port. Each journey runs a double of its own on a free port.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/gtk/web_context.h"
#include "framework/result.h"

namespace qavo {

#ifdef QAVO_TEST_BUILD
inline constexpr bool kTestBuild = true;
#else
inline constexpr bool kTestBuild = false;
#endif

// The variables, and the page's global that holds the port (read by the
// page's application constants in test builds only).
inline constexpr char kTestSyncCertVariable[] = "QAVO_TEST_SYNC_CERT_FILE";
inline constexpr char kTestSyncPortVariable[] = "QAVO_TEST_SYNC_PORT";
inline constexpr char kTestSyncPortGlobal[] = "__qavoTestSyncPort";

struct TestServices {
  std::vector<WebContextSetup::TrustedCertificate> trusted_certificates;
  // Put into the page at document start, before its own scripts.
  std::vector<std::string> scripts;
};

// Reads the variables through `variable` (a getenv) when `test_build`; an unset or
// empty variable gives nothing, a port that is not a number from 1 to 65535 an error.
// Without `test_build` it reads nothing and gives nothing.
Result<TestServices> test_services(bool test_build, const std::function<const char*(const char*)>& variable);

}  // namespace qavo
