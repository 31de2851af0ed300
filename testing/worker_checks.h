#ifndef SUBJECT_WORKER_TESTING_WORKER_CHECKS_H_
#define SUBJECT_WORKER_TESTING_WORKER_CHECKS_H_

#include <gtest/gtest.h>

#include "testing/worker_process.h"

namespace testing_process {

// Closes stdin and checks that the worker ends cleanly with nothing more to say.
inline void expect_clean_end(Worker& worker) {
  Outcome end = worker.finish();
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.exit_code, 0);
}

}  // namespace testing_process

#endif  // SUBJECT_WORKER_TESTING_WORKER_CHECKS_H_
