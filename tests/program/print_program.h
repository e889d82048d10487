#pragma once
// Shared by the print tests and the benchmark of the real program: the control panel's two test
// payloads, and the program signed in to the fake service with its listener on the selected
// organization's stream and a raw queue that captures every job.

#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "fake_service/fake_account.h"
#include "fake_service/fake_printer_api.h"
#include "fake_service/fake_realtime.h"
#include "private_cups.h"
#include "program/program_harness.h"

namespace tembra::testing {

// The receipt and the kitchen ticket of the control panel's test prints, stamped with a fixed
// time. With `organization_id`, `order_id` and `targets` they are print event payloads.
json receipt_test_payload();
json ticket_test_payload();

// The program signed in as Ada with "org-1" selected; CUPS has the raw queue "Kitchen" (the
// default destination) that `kitchen` captures.
class SignedInProgram {
public:
    static constexpr const char* kOrganization = "org-1";
    // The kitchen ticket as an event payload of this organization for `order` and `targets`.
    static json ticket_for(const std::string& order, const json& targets);
    // `env` adds to or overrides the program's environment (a display, for instance).
    explicit SignedInProgram(ProgramHarness::Env env = {});

    // Starts CUPS and the program, signs in, selects the organization and waits for the
    // listener's stream on its channel.
    Result<void> start();

    // The target list that sends a job to "Kitchen" on this installation.
    json kitchen_targets() const;
    // Publishes a print event with `data` on the organization's stream.
    void publish(const std::string& id, const std::string& event, const json& data);

    FakeTembraService service;
    FakeAccountApi account{service};
    FakeRealtime realtime{service};
    FakePrinterApi printers{service};
    std::unique_ptr<PrivateCups> cups;
    CaptureListener kitchen;
    ProgramHarness program;
    std::string device_id;
    std::shared_ptr<FakeStream> stream;
};

}  // namespace tembra::testing
