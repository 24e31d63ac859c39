#include "framework/gtk/test_services.h"

#include <charconv>
#include <string_view>

namespace qavo {

Result<TestServices> test_services(bool test_build, const std::function<const char*(const char*)>& variable) {
  TestServices out;
  if (!test_build) return out;
  if (const char* pem = variable(kTestSyncCertVariable); pem && *pem) {
    out.trusted_certificates.push_back({"127.0.0.1", pem});
  }
  if (const char* text = variable(kTestSyncPortVariable); text && *text) {
    std::string_view port_text(text);
    unsigned port = 0;
    auto [end, failure] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so the end check refuses "80a"; 70000 parses but
    // fails the range.
    if (failure != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return make_error(std::string(kTestSyncPortVariable) + " must be a port number from 1 to 65535");
    }
    // Only digits reach the script.
    out.scripts.push_back("Object.defineProperty(window, '" + std::string(kTestSyncPortGlobal) + "', { value: " +
                          std::to_string(port) + " });");
  }
  return out;
}

}  // namespace qavo
