/*
 * Checks the averages kept per label and that an ended Tracker reports to its Manager.
 */
#include "trackers/trackers.h"

#include <gtest/gtest.h>

namespace tarsk::trackers {
namespace {

TEST(TrackersTest, MeanOfTheLastFive) {
  Manager m;
  // The 1 drops out: (2+3+4+5+6)/5 = 4.
  for (double v : {1, 2, 3, 4, 5, 6}) m.Add("A", v);
  m.Add("B", 2.5);
  auto labels = m.Labels();
  EXPECT_DOUBLE_EQ(labels["A"], 4.0);
  EXPECT_DOUBLE_EQ(labels["B"], 2.5);

  Manager own;
  Tracker t("T", &own);
  t.End();
  EXPECT_GE(own.Labels().at("T"), 0.0);
}

}  // namespace
}  // namespace tarsk::trackers
