/*
 * Checks how a process's scheduling changes when it asks for a real-time priority, and which log
 * lines it writes. Each table row is run in a child that first takes on the row's starting
 * privileges and policy, then calls setRealtimePriority and sends its captured log lines and
 * resulting policy back through a descriptor. The parent builds the same text from the row and
 * compares the two strings, so lines, their order and the final state are checked at once. A
 * separate test compares schedGetattr with the system's own answer.
 */
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/host_startup.h"
#include "log_capture.h"

namespace vornix {
namespace {

// Takes CAP_SYS_NICE away from this process for good and forbids real-time
// priorities by limit, as for an ordinary user.
bool dropSysNice() {
  if (::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0) return false;
  // Pid 0 means the caller. Version 3 splits the capability sets into two 32-bit words, hence the
  // array of two. Reading the sets first lets capset change one bit and keep the others.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_SYS_NICE is 23, so this is bit 23 of word 0.
  const unsigned bit = 1u << (CAP_SYS_NICE % 32);
  data[CAP_SYS_NICE / 32].effective &= ~bit;
  data[CAP_SYS_NICE / 32].permitted &= ~bit;
  data[CAP_SYS_NICE / 32].inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  // Even without the capability, the kernel grants real-time priorities up to this limit, so both
  // the soft and the hard value go to 0.
  const rlimit noRealtime{0, 0};
  return ::setrlimit(RLIMIT_RTPRIO, &noRealtime) == 0;
}

struct PriorityCase {
  const char* name;
  int startPolicy;  // SCHED_OTHER, SCHED_FIFO or SCHED_RR
  int startPriority;
  bool withoutSysNice;
  int requested;
  // Compared exactly and in order, level prefix included.
  std::vector<std::string> expectedLines;
  int expectedPolicy;
  int expectedPriority;
};

void PrintTo(const PriorityCase& c, std::ostream* out) { *out << c.name; }

class RealtimePriorityTest : public ::testing::TestWithParam<PriorityCase> {};

// Runs in a child process so the test runner never changes its scheduling.
TEST_P(RealtimePriorityTest, LogsAndSetsAsAsked) {
  const PriorityCase& c = GetParam();
  // The row without the capability expects a refusal, so it needs no permission and is not
  // skipped.
  if (!c.withoutSysNice) {
    const sched_param probe{1};
    const auto probeResult = test::runInChild([&probe](int) {
      return ::sched_setscheduler(0, SCHED_RR, &probe) == 0 ? 0 : 1;
    });
    if (probeResult.exitStatus != 0) GTEST_SKIP() << "real-time scheduling not permitted here";
  }
  // Exit codes 3 and 4 tell a failed privilege drop from a failed starting policy; the parent
  // checks them before it looks at the text.
  const auto result = test::runInChild([&c](int report) {
    if (c.withoutSysNice && !dropSysNice()) return 3;
    if (c.startPolicy != SCHED_OTHER) {
      const sched_param start{c.startPriority};
      if (::sched_setscheduler(0, c.startPolicy, &start) != 0) return 4;
    }
    // Starts after the set-up, so that only lines from setRealtimePriority are compared.
    test::LogCapture capture(LogLevel::INFO);
    setRealtimePriority(c.requested);
    std::ostringstream out;
    for (const std::string& line : capture.lines()) out << line << '\n';
    sched_param now{};
    ::sched_getparam(0, &now);
    out << "policy=" << ::sched_getscheduler(0) << " priority=" << now.sched_priority;
    test::writeAll(report, out.str());
    return 0;
  });
  ASSERT_TRUE(result.finished);
  ASSERT_EQ(result.exitStatus, 0) << "child set-up failed";
  std::ostringstream expected;
  for (const std::string& line : c.expectedLines) expected << line << '\n';
  expected << "policy=" << c.expectedPolicy << " priority=" << c.expectedPriority;
  EXPECT_EQ(result.output, expected.str());
}

const std::string kSetTo = "INFO  Set realtime priority to ";
const std::string kForce = " (define SCHED_PRIO to force this value)";

// Linux real-time priorities run from 1 to 99, so a request for 200 ends at 99 and one for -5 at
// 1. A process already at FIFO 99 that asks for 10 keeps 99 but still moves to round robin. The
// names become part of the test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Scheduling, RealtimePriorityTest,
    ::testing::Values(
        PriorityCase{"FromNormal", SCHED_OTHER, 0, false, 10, {kSetTo + "10" + kForce}, SCHED_RR, 10},
        PriorityCase{"ClampedToMaximum", SCHED_OTHER, 0, false, 200, {kSetTo + "99" + kForce},
                     SCHED_RR, 99},
        PriorityCase{"ClampedToMinimum", SCHED_OTHER, 0, false, -5, {kSetTo + "1" + kForce},
                     SCHED_RR, 1},
        PriorityCase{"FifoAtMaximumKeepsItAndBecomesRoundRobin",
                     SCHED_FIFO,
                     99,
                     false,
                     10,
                     {"INFO  Process was already with a realtime scheduling and enough priority",
                      kSetTo + "99" + kForce},
                     SCHED_RR,
                     99},
        PriorityCase{"RoundRobinBelowIsRaised",
                     SCHED_RR,
                     5,
                     false,
                     10,
                     {"INFO  Process was already with a realtime scheduling but not enough priority",
                      kSetTo + "10" + kForce},
                     SCHED_RR,
                     10},
        PriorityCase{"WithoutSysNice",
                     SCHED_OTHER,
                     0,
                     true,
                     10,
                     {"WARN  Failed to set realtime priority (not allowed, need CAP SYS_NICE)"},
                     SCHED_OTHER,
                     0}),
    [](const ::testing::TestParamInfo<PriorityCase>& info) { return info.param.name; });

TEST(SchedAttributesTest, WrappersReadTheCallingThread) {
  SchedAttributes attributes{};
  ASSERT_EQ(schedGetattr(static_cast<pid_t>(::syscall(SYS_gettid)), &attributes,
                         sizeof attributes, 0),
            0);
  // The kernel writes back how many bytes it filled in; equality means that it knows the whole
  // structure.
  EXPECT_EQ(attributes.size, sizeof attributes);
  EXPECT_EQ(static_cast<int>(attributes.policy), ::sched_getscheduler(0));
}

}  // namespace
}  // namespace vornix
