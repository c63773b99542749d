// Helpers of the table tests: a store with a subscription on its bus, task
// rows made directly, and a settable clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "fakes/clocks.h"
#include "json/json.h"
#include "store_fixture.h"

namespace orim::store::testing {

class TableTest : public StoreTest {
 protected:
  TableTest() { store_clocks_ = clock_.get(); }
  void SetUp() override;

  // The events published since the last call, in order.
  std::vector<bus::Event> Events();
  // The decoded events of the given type published since the last call.
  std::vector<json::Obj> EventsOf(const std::string& type);

  // A task row of the agent (none: the main agent), made with plain SQL.
  int64_t AddTaskRow(std::optional<int64_t> agent = std::nullopt);

  // The store's clock reads this value from now on.
  void SetClock(double t);

  std::shared_ptr<bus::Subscription> sub_;
  std::shared_ptr<fakes::ManualClocks> clock_ = std::make_shared<fakes::ManualClocks>(1000.0);
};

// The compact JSON text of a value (empty on failure, with a test failure).
std::string Compact(const json::Value& v);

}  // namespace orim::store::testing
