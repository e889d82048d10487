// Rewrites the four records of a data folder in a loop, as the program writes them, until it is
// killed: "auth-key" (always the same key), "auth-session", "selected-organization" and
// "device-id", each carrying the round number. Used by the crash-consistency test.
//
//     record_writer DIR FIRST_ROUND [ROUNDS]      (without ROUNDS: until killed)

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "auth/organizations.h"
#include "auth/storage.h"
#include "auth/writer_records.h"
#include "common/files.h"
#include "net/http.h"

using namespace tembra;

namespace {

// No credential store answers, so the key lives in "auth-key", as on a machine without one.
class NoSecretStore : public SecretStore {
public:
    Result<std::optional<std::string>> get() override { return make_error("no credential store"); }
    Result<void> set(const std::string&) override { return make_error("no credential store"); }
};

bool must(const Result<void>& r, const char* what) {
    if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    return r.ok();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const std::filesystem::path dir = argv[1];
    unsigned long long round = std::strtoull(argv[2], nullptr, 10);
    const unsigned long long end = argc == 4 ? round + std::strtoull(argv[3], nullptr, 10) : 0;
    auto auth = make_auth_service(dir, std::string("http://127.0.0.1"), std::nullopt, default_client(),
                                  std::make_unique<NoSecretStore>());
    const std::string key_hex = hex_encode(crash_test_key());

    std::printf("writing\n");
    std::fflush(stdout);
    for (; end == 0 || round < end; ++round) {
        if (!must(write_private_file(dir / kAuthKeyFile, key_hex), "auth-key")) return 1;
        if (!must(auth->persist_session(crash_test_session(round)), "auth-session")) return 1;
        if (!must(persist_selected_organization(*auth, crash_test_organization(round)), "selected-organization")) {
            return 1;
        }
        if (!must(write_file_atomic(dir / kDeviceIdFile, crash_test_device_id(round)), "device-id")) return 1;
    }
    return 0;
}
