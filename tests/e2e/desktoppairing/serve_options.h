// The "serve" flags of the e2e drivers that run the fake services:
// [--tls CERT KEY] [--port N].
#ifndef KESTRY_TESTS_E2E_DESKTOPPAIRING_SERVE_OPTIONS_H_
#define KESTRY_TESTS_E2E_DESKTOPPAIRING_SERVE_OPTIONS_H_

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::e2e {

// Reads argv[first..argc); an unknown flag fails naming it.
inline base::Result<testsupport::FakeServices::Options> ServeOptions(int argc, char** argv,
                                                                     int first) {
  testsupport::FakeServices::Options options;
  for (int i = first; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--tls" && i + 2 < argc) {
      options.tls = true;
      options.cert_file = argv[++i];
      options.key_file = argv[++i];
    } else if (flag == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else {
      return base::Error::New("unknown flag " + std::string(flag));
    }
  }
  return options;
}

}  // namespace kestry::e2e

#endif  // KESTRY_TESTS_E2E_DESKTOPPAIRING_SERVE_OPTIONS_H_
