#ifndef SUBJECT_WORKER_TESTING_CAUGHT_ERROR_H_
#define SUBJECT_WORKER_TESTING_CAUGHT_ERROR_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "jobs/job_error.h"
#include "platform/error.h"

namespace testing_errors {

// What a call threw, as far as the reply would show it.
struct Caught {
  bool thrown = false;
  bool job_error = false;  // a jobs::JobError rather than a plain platform::Error
  std::string domain;
  int code = 0;
  std::string message;
};

inline std::ostream& operator<<(std::ostream& out, const Caught& caught) {
  if (!caught.thrown) return out << "nothing thrown";
  return out << (caught.job_error ? "JobError " : "Error ") << caught.domain << "/"
             << caught.code << " \"" << caught.message << "\"";
}

// Runs `call` and returns the platform::Error it threw; any other exception escapes
// and fails the test.
template <typename Call>
Caught catch_error(Call&& call) {
  Caught caught;
  try {
    call();
  } catch (const platform::Error& error) {
    caught.thrown = true;
    caught.job_error = dynamic_cast<const jobs::JobError*>(&error) != nullptr;
    caught.domain = error.domain();
    caught.code = error.code();
    caught.message = error.what();
  }
  return caught;
}

// Checks that `caught` is the jobs' refusal with `code` and `message`.
inline void expect_job_error(const Caught& caught, int code, const std::string& message) {
  EXPECT_TRUE(caught.thrown && caught.job_error) << caught;
  EXPECT_EQ(caught.domain, "velmorcade") << caught;
  EXPECT_EQ(caught.code, code) << caught;
  EXPECT_EQ(caught.message, message) << caught;
}

// Checks that `caught` is `expected`, passed on unchanged.
inline void expect_same_error(const Caught& caught, const platform::Error& expected) {
  EXPECT_TRUE(caught.thrown) << caught;
  EXPECT_FALSE(caught.job_error) << caught;
  EXPECT_EQ(caught.domain, expected.domain()) << caught;
  EXPECT_EQ(caught.code, expected.code()) << caught;
  EXPECT_EQ(caught.message, expected.what()) << caught;
}

}  // namespace testing_errors

#endif  // SUBJECT_WORKER_TESTING_CAUGHT_ERROR_H_
