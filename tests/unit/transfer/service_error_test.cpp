/*
 * Checks the error type that service operations throw: its texts, its chained setters, how it
 * survives being rethrown, and how it is logged. An error carries a message, an operation, a code,
 * an HTTP status and a map of parameters. The setters change the error in place, and its texts
 * reflect the parameters held at the time they are read.
 */
#include "transfer/service_error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/log_capture.h"

namespace gw::transfer {
namespace {

TEST(ServiceError, Texts) {
  ServiceError bare("boom", "Initiate WISP transfer", kGatewayErrorCode);
  EXPECT_EQ(bare.Code(), "4");
  // -1 stands for a status that has not been set.
  EXPECT_EQ(bare.GetHTTPStatusCode(), -1);
  EXPECT_TRUE(bare.GetParameters().empty());
  // The display text leaves out the parameters and the embedded message; the full text from Error
  // contains both.
  EXPECT_EQ(bare.DisplayMessage(),
            "Error occured in service request. Operation : Initiate WISP transfer, Error Code : 4");
  EXPECT_EQ(bare.Error(),
            "Error occured in service implementation. Operation : Initiate WISP transfer, Error "
            "Code : 4, Parameters map[], Embedded Error Message boom");

  ServiceError error("exit status 1", "op", 4);
  // Setting b a second time overwrites "2" with "two", and the map prints in key order, so a comes
  // first although it was added later.
  error.Parameters("b", "2").Parameters("a", "1").HTTPStatusCode(500).Parameters("b", "two");
  EXPECT_EQ(error.GetHTTPStatusCode(), 500);
  EXPECT_EQ(error.Error(),
            "Error occured in service implementation. Operation : op, Error Code : 4, Parameters "
            "map[a:1 b:two], Embedded Error Message exit status 1");
  EXPECT_STREQ(error.what(), error.Error().c_str());
  EXPECT_EQ(gw::Format("Caught %v", error), "Caught " + error.Error());
}

TEST(ServiceError, ThrownWithChainedSettersAndRethrownWithMoreParameters) {
  try {
    try {
      throw ServiceError("bad", "Build VEXA command - User String")
          .HTTPStatusCode(400)
          .Parameters("transferSpec", "&{}");
    } catch (ServiceError& e) {
      // The error is caught by non-const reference and rethrown with a bare throw, so the outer
      // handler receives this same object with the added parameter.
      e.Parameters("vexaCommand", "vexa -x");
      throw;
    }
  } catch (const std::exception& e) {
    // The cast gives null if the thrown object lost its ServiceError type along the way, for
    // example by slicing to a base class.
    const auto* service = dynamic_cast<const ServiceError*>(&e);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->GetHTTPStatusCode(), 400);
    EXPECT_EQ(service->Operation(), "Build VEXA command - User String");
    EXPECT_EQ(service->GetParameters().size(), 2u);
    EXPECT_EQ(service->GetParameters().at("vexaCommand"), "vexa -x");
    EXPECT_NE(std::string(e.what()).find("map[transferSpec:&{} vexaCommand:vexa -x]"),
              std::string::npos);
  }
}

TEST(ServiceError, TraceLogWritesParametersAsFields) {
  auto capture = std::make_shared<testing::LogCapture>();
  ServiceError error("disk full", "Internal Error - Execute file transfer");
  error.Parameters("bytesWritten", "42").Parameters("transferSpec", "&{x}");
  TraceLog(error);
  // Logging is reset before the assertions, because a failing ASSERT returns from the test at once
  // and would skip a later reset.
  log::ResetForTesting();
  auto entries = capture->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].message, error.Error());
  ASSERT_EQ(entries[0].fields.size(), 2u);
  EXPECT_EQ(testing::FieldOf(entries[0], "bytesWritten"), "42");
  EXPECT_EQ(testing::FieldOf(entries[0], "transferSpec"), "&{x}");
}

}  // namespace
}  // namespace gw::transfer
