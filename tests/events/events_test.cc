/*
 * Drives an event bus on which callbacks are registered under a name, with or without an owner,
 * and run by Notify before it returns, so results are read without waiting. The quit and
 * terminated events also set the process-wide consts::IsQuitting, which the closing test resets.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include "consts/consts.h"

namespace tarsk::events {
namespace {

TEST(EventBusTest, KeysOwnersAndOrder) {
  EventBus bus;
  EXPECT_EQ(bus.NewKey(), 1u);
  EXPECT_EQ(bus.NewKey(), 2u);

  std::vector<std::string> calls;
  int owner_object = 0;
  bus.OnKey("e", Owner(&owner_object), [&] { calls.push_back("a1"); });
  bus.OnKey("e", Owner(&owner_object), [&] { calls.push_back("a2"); });
  bus.OnKey("e", std::nullopt, [&] { calls.push_back("anon"); });
  bus.OnKey("other", std::nullopt, [&] { calls.push_back("other"); });
  bus.Notify("e");
  ASSERT_EQ(calls.size(), 3u);
  // One owner's callbacks keep their registration order.
  auto a1 = std::find(calls.begin(), calls.end(), "a1");
  auto a2 = std::find(calls.begin(), calls.end(), "a2");
  // The position of "anon" is left open; nothing here promises an order between owners.
  EXPECT_LT(a1, a2);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "anon"), calls.end());
}

TEST(EventBusTest, OnCloseRunsForQuitAndTerminatedAndSetsQuitting) {
  EventBus bus;
  consts::IsQuitting = false;
  bus.Notify("nobody-listens");
  EXPECT_FALSE(consts::IsQuitting);

  int closed = 0;
  bus.OnClose([&] { ++closed; });
  bus.Notify(kQuit);
  EXPECT_TRUE(consts::IsQuitting);
  bus.Notify(kTerminated);
  EXPECT_EQ(closed, 2);

  consts::IsQuitting = false;
  // With no callback registered, Notify alone must set the flag.
  EventBus empty;
  empty.Notify(kTerminated);
  EXPECT_TRUE(consts::IsQuitting);
  consts::IsQuitting = false;
}

TEST(EventBusTest, CallbackMayRegisterMore) {
  EventBus bus;
  int later = 0;
  bus.OnKey("e", std::nullopt, [&] { bus.OnKey("e", std::nullopt, [&] { ++later; }); });
  bus.Notify("e");  // must not deadlock
  EXPECT_EQ(later, 0);
  // This pass runs the callback added by the first pass and adds another, which must wait in turn,
  // so later is 1 and not 2.
  bus.Notify("e");
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace tarsk::events
